#include "ScanReport.h"

#include "Output.h"
#include "ScopedHandles.h"
#include "SystemInfo.h"
#include "Text.h"

#include <vector>

namespace veltrin {

namespace {
void ScanOutputV(FILE* stream, ScanContext* context, const wchar_t* format, va_list args) {
    OutputRoute route;
    route.console = stream;
    route.pipePrefix = stream == stderr ? L'e' : L'o';
    if (context != nullptr) {
        route.pipe = context->pipeStream;
        route.callback = context->printfCallback;
        route.callbackContext = context->printfContext;
        route.log = context->logStream;
    }
    RouteOutput(route, format, args);
}
}  // namespace

void ScanOutput(FILE* stream, ScanContext* context, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    ScanOutputV(stream, context, format, args);
    va_end(args);
}

void ShowProgress(ScanContext& context, const wchar_t* name) {
    if (context.verbosity == 2) {
        if (context.outputIsConsole < 0) context.outputIsConsole = IsConsole(stdout) ? 1 : 0;
        if (context.outputIsConsole) {
            if (name != nullptr) {
                static const char spinner[] = "/-\\|";
                context.spinnerPosition = (context.spinnerPosition + 1) % 4;
                std::fprintf(stderr, "%c\r", spinner[context.spinnerPosition]);
            } else {
                std::fputs(" \r", stderr);
            }
        }
    } else if (context.verbosity == 4 && name != nullptr) {
        ScanOutput(stderr, &context, L"\t%s\n", ShownName(name).c_str());
    }
    std::fflush(stderr);
}

bool ScanShouldStop(ScanContext& context) {
    return context.state.StopRequested() || context.state.StopEventExists();
}

bool IsEngineAbort(HRESULT result) {
    const DWORD code = static_cast<DWORD>(result);
    return code == qmxi::kUnexpected || code == qmxi::kAborted || code == qmxi::kNotInitialised;
}

HRESULT ReadEngineText(const std::function<HRESULT(ULONG, wchar_t*, ULONG*)>& read,
                       std::wstring& text) {
    std::vector<wchar_t> buffer(260, L'\0');
    ULONG needed = 0;
    HRESULT result = read(ULONG(buffer.size()), buffer.data(), &needed);
    if (static_cast<DWORD>(result) == qmxi::kBufferTooSmall && needed > buffer.size() &&
        needed < 0x100000) {
        buffer.assign(needed + 1, L'\0');
        result = read(ULONG(buffer.size()), buffer.data(), &needed);
    }
    if (SUCCEEDED(result)) {
        buffer.back() = L'\0';
        size_t length = needed > 0 && needed <= buffer.size() ? needed - 1 : 0;
        while (length > 0 && buffer[length - 1] == L'\0') --length;
        const size_t terminated = wcslen(buffer.data());
        text.assign(buffer.data(), length > terminated ? length : terminated);
    }
    return result;
}

namespace {

const wchar_t* LocationTypeName(ULONG type) {
    static const wchar_t* const names[] = {
        L"file", L"process", L"registry key", L"registry value", L"INI file", L"cookie", L"LSP"};
    return type >= 1 && type <= 7 ? names[type - 1] : L"<unknown>";
}

const wchar_t* CategoryName(ULONG code) {
    static const wchar_t* const names[] = {L"Adware",          L"Dialler",
                                           L"Hacktool",        L"Spyware",
                                           L"RemoteAdmin",     L"<unknown>",
                                           L"unknown malware", L"suspicious file",
                                           L"<unknown>",       L"<unknown>",
                                           L"File Sharing",    L"Instant Messaging",
                                           L"Voice over IP",   L"Game",
                                           L"Digital Imaging", L"Media Player",
                                           L"Browser Plugin",  L"Distributed computing",
                                           L"Toolbar",         L"Browser",
                                           L"EmailClient",     L"DeskTopSearch",
                                           L"Mapper"};
    return code < sizeof(names) / sizeof(names[0]) ? names[code] : L"<unknown>";
}

// The location as the ANSI code page can carry it, cut to 260 bytes.
std::wstring ThroughAnsi(const std::wstring& text) {
    std::string narrow = WideToNarrow(text);
    if (narrow.size() > 259) narrow.resize(259);
    if (narrow.empty()) return std::wstring();
    const int length =
        MultiByteToWideChar(CP_ACP, 0, narrow.data(), int(narrow.size()), nullptr, 0);
    std::wstring wide(size_t(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_ACP, 0, narrow.data(), int(narrow.size()), &wide[0], length);
    return wide;
}

}  // namespace

bool ReportDetection(ScanContext& context, IUnknown* object) {
    ComPtr<IQmxiDetection> detection;
    std::wstring location;
    if (object == nullptr || FAILED(QueryTo(object, IID_IQmxiDetection, detection)) ||
        FAILED(ReadEngineText(
            [&](ULONG c, wchar_t* b, ULONG* n) { return detection->GetLocation(c, b, n); },
            location))) {
        ScanOutput(stdout, &context, L">>> Error retrieving information on virus\n");
        return false;
    }
    location = ShownName(ThroughAnsi(location));
    auto failed = [&] {
        ScanOutput(stdout, &context,
                   L">>> Error retrieving information on virus found in file %s\n",
                   location.c_str());
        return false;
    };
    std::wstring name;
    LONG type = 0;
    if (FAILED(ReadEngineText(
            [&](ULONG c, wchar_t* b, ULONG* n) { return detection->GetThreatName(c, b, n); },
            name)) ||
        FAILED(detection->GetThreatType(&type))) {
        return failed();
    }
    name = ShownName(name);

    if (type == qmxi::kThreatPua && context.puaMode) {
        ComPtr<IQmxiPuaDetection> pua;
        ComPtr<IQmxiCategory> category;
        BOOL secondary = FALSE;
        ULONG locationType = 0, categoryCode = 0;
        std::wstring categoryObjectName;
        if (FAILED(QueryTo(object, IID_IQmxiPuaDetection, pua)) ||
            FAILED(pua->GetSecondary(&secondary)) || FAILED(pua->GetLocationType(&locationType)) ||
            FAILED(pua->GetCategory(category.put())) || !category ||
            FAILED(category->GetCategoryCode(&categoryCode)) ||
            FAILED(ReadEngineText(
                [&](ULONG c, wchar_t* b, ULONG* n) { return category->GetName(c, b, n); },
                categoryObjectName))) {
            return failed();
        }
        categoryObjectName = ShownName(categoryObjectName);
        if (!context.cleanupPhase) {
            ScanOutput(stdout, &context, L">>> %s '%s' (of type %s) found in %s %s\n",
                       secondary ? L"PUA secondary" : L"PUA", categoryObjectName.c_str(),
                       CategoryName(categoryCode), LocationTypeName(locationType),
                       location.c_str());
        }
        return true;
    }

    switch (type) {
        case qmxi::kThreatVirus:
        case qmxi::kThreatVirusSecondKind:
        case qmxi::kThreatPua:
        case qmxi::kThreatVirusThirdKind:
            ScanOutput(stdout, &context, L">>> %s '%s' found in file %s\n", L"Virus", name.c_str(),
                       location.c_str());
            break;
        case qmxi::kThreatFragment:
        case qmxi::kThreatFragmentSecondKind:
            ScanOutput(stdout, &context, L">>> %s '%s' found in file %s\n", L"Virus fragment",
                       name.c_str(), location.c_str());
            break;
        case qmxi::kThreatSuspicious:
            ScanOutput(stdout, &context,
                       L">>> File \"%s\" has been identified as suspicious '%s'.\n",
                       location.c_str(), name.c_str());
            break;
        default: break;
    }
    return true;
}

namespace {

// After an engine scan call: the kept detection is disinfected, and the outcome decided. The
// scan's list of detections is let go first: the kept one holds its own reference.
ScanOutcome FinishObject(ScanContext& context, ComPtr<IQmxiEnum> results, const IID& disinfectId) {
    results.reset();
    ScanOutcome outcome = outcomeNothing;
    if (context.pendingDisinfection && context.pendingDetection) {
        const HRESULT result =
            context.engine->Disinfect(disinfectId, context.pendingDetection.get());
        if (result == S_OK) {
            ScanOutput(stdout, &context, L"Disinfection successful\n");
            context.detected = 0;
            outcome = outcomeDisinfected;
        } else {
            ScanOutput(stdout, &context, L"Disinfection failed\n");
            outcome = outcomeFound;
        }
        context.lastEngineResult = result;
    }
    if (context.detected != 0) outcome = outcomeFound;
    context.ClearObjectState();
    if (outcome == outcomeFound) context.RaiseResult(kRunFoundNotCleaned);
    if (outcome == outcomeDisinfected) context.RaiseResult(kRunDisinfected);
    return outcome;
}

}  // namespace

ScanOutcome ScanObject(ScanContext& context, const std::wstring& path, bool first) {
    context.currentName = path;
    context.progressShown = !first;
    ComPtr<IQmxiEnum> results;
    context.lastEngineResult = context.engine->ScanFile(
        path.c_str(), context.puaMode ? IID_IQmxiEnumEx : IID_IQmxiEnum, results.put());
    return FinishObject(context, std::move(results),
                        context.puaMode ? IID_IQmxiPuaDetection : IID_IQmxiDetection);
}

void RescanObject(ScanContext& context, const std::wstring& path) {
    int disinfections = 0;
    for (ScanOutcome outcome = ScanObject(context, path, true); outcome == outcomeDisinfected;
         outcome = ScanObject(context, path, false)) {
        if (++disinfections > context.maxDisinfections) {
            ScanOutput(stdout, &context, L"Too many disinfection attempts for %s\n",
                       ShownName(path).c_str());
            return;
        }
        if (ScanShouldStop(context) || IsEngineAbort(context.lastEngineResult)) return;
    }
}

void ScanBootArea(ScanContext& context, const ScanArea& area) {
    context.currentName = area.name;
    ComPtr<IQmxiEnum> results;
    context.lastEngineResult =
        area.kind == areaBootRecord
            ? context.engine->ScanBootRecord(area.name.c_str(), area.values[0], area.values[1],
                                             area.values[2], IID_IQmxiEnum, results.put())
            : context.engine->ScanBootSector(area.name.c_str(), 0, 0, IID_IQmxiEnum, results.put());
    FinishObject(context, std::move(results), IID_IQmxiDetection);
}

namespace {
// Memory and registry: no disinfection follows; anything found counts as not cleaned.
void FinishSweep(ScanContext& context, ComPtr<IQmxiEnum> results) {
    results.reset();
    const bool found = context.detected != 0;
    context.ClearObjectState();
    if (found) context.RaiseResult(kRunFoundNotCleaned);
}
}  // namespace

void ScanMemoryArea(ScanContext& context) {
    ComPtr<IQmxiEnum> results;
    context.state.memoryScanInProgress = true;
    context.lastEngineResult = context.engine->ScanMemory(
        context.puaMode ? IID_IQmxiEnumEx : IID_IQmxiEnum, results.put());
    context.state.memoryScanInProgress = false;
    context.state.memorySwept = true;
    FinishSweep(context, std::move(results));
}

void ScanRegistryArea(ScanContext& context) {
    ComPtr<IQmxiEnum> results;
    context.lastEngineResult = context.engine->ScanRegistry(IID_IQmxiEnumEx, results.put());
    context.state.registrySwept = true;
    FinishSweep(context, std::move(results));
}

}  // namespace veltrin
