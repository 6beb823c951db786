/*
 * Carries out the scanning of single objects and areas through the session's engine and writes
 * what a scan reports through the context's output sink. Each scan call leaves its result in the
 * session's lastEngineResult. FinishObject or FinishSweep then reads the detection state the
 * notify callbacks left on the context, clears it, and raises the run's result code.
 * ReadEngineText is the common reader for every text the engine hands out.
 */
#include "ScanReport.h"

#include "Output.h"
#include "ScopedHandles.h"
#include "SystemInfo.h"
#include "Text.h"

#include <vector>

namespace veltrin {

// The console test is made once per context and cached in progress.standardOutput, so later calls
// skip it.
void ShowProgress(ScanContext& context, const wchar_t* name) {
    if (context.settings.verbosity == Verbosity::spinner) {
        ConsoleCheck& standardOutput = context.progress.standardOutput;
        if (standardOutput == ConsoleCheck::notAsked)
            standardOutput = IsConsole(stdout) ? ConsoleCheck::console : ConsoleCheck::notConsole;
        if (standardOutput == ConsoleCheck::console) {
            if (name != nullptr) {
                static const char spinner[] = "/-\\|";
                // The position is advanced before printing, so from 0 the first step shows '-' and
                // every fourth step returns to '/'; "\r" keeps the cursor on the same column.
                context.progress.spinnerPosition = (context.progress.spinnerPosition + 1) % 4;
                std::fprintf(stderr, "%c\r", spinner[context.progress.spinnerPosition]);
            } else {
                // A null name blanks the spinner character, ending the display.
                std::fputs(" \r", stderr);
            }
        }
    } else if (context.settings.verbosity == Verbosity::everyObject && name != nullptr) {
        context.output.Print(OutputSink::printf_error, L"\t%s\n", ShownName(name).c_str());
    }
    // The spinner goes to stderr and is flushed on every call, whatever the verbosity.
    std::fflush(stderr);
}

bool ScanShouldStop(ScanContext& context) {
    return context.state.StopRequested() || context.state.StopEventExists();
}

bool IsEngineAbort(HRESULT result) {
    const DWORD code = static_cast<DWORD>(result);
    return code == qmxi::kUnexpected || code == qmxi::kAborted || code == qmxi::kNotInitialised;
}

// A first read into 260 characters; a second read only when the engine said the buffer was too
// small and asked for more than 260 but under 0x100000. The second buffer is one longer than
// asked.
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
        // The last slot is forced to NUL so wcslen below cannot run past the buffer.
        buffer.back() = L'\0';
        // The engine's count includes the terminator. For "X", needed is 2, so length is 1;
        // trailing NULs are then trimmed off.
        size_t length = needed > 0 && needed <= buffer.size() ? needed - 1 : 0;
        while (length > 0 && buffer[length - 1] == L'\0') --length;
        const size_t terminated = wcslen(buffer.data());
        // The longer of the two lengths wins. Reported 5 over "ab\0cd" keeps all 4 characters with
        // the NUL inside, while a needed of 0 falls back to wcslen.
        text.assign(buffer.data(), length > terminated ? length : terminated);
    }
    return result;
}

namespace {

// Types 1 to 7 map in order (3 gives "registry key"); 0 and anything above 7 give "<unknown>".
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
    // Indexed from 0 across 23 names (3 gives "Spyware"); a code of 23 or more gives "<unknown>".
    return code < sizeof(names) / sizeof(names[0]) ? names[code] : L"<unknown>";
}

// The location as the ANSI code page can carry it, cut to 260 bytes.
std::wstring ThroughAnsi(const std::wstring& text) {
    std::string narrow = WideToNarrow(text);
    // 259 bytes plus the terminator make the 260.
    if (narrow.size() > 259) narrow.resize(259);
    if (narrow.empty()) return std::wstring();
    // First call sizes the wide string, second fills it; a failed sizing leaves an empty string.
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
    // Nothing about the detection is known yet, so this error line names no file.
    if (object == nullptr || FAILED(QueryTo(object, IID_IQmxiDetection, detection)) ||
        FAILED(ReadEngineText(
            [&](ULONG c, wchar_t* b, ULONG* n) { return detection->GetLocation(c, b, n); },
            location))) {
        context.output.Print(OutputSink::printf_output,
                             L">>> Error retrieving information on virus\n");
        return false;
    }
    // From here every failure names the location that was read.
    location = ShownName(ThroughAnsi(location));
    auto failed = [&] {
        context.output.Print(OutputSink::printf_output,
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

    // The PUA line is used only when the session runs in PUA mode. Otherwise a PUA type falls to
    // the switch below and is reported as a virus.
    if (type == qmxi::kThreatPua && context.session.puaMode) {
        ComPtr<IQmxiPuaDetection> pua;
        ComPtr<IQmxiCategory> category;
        BOOL secondary = FALSE;
        ULONG locationType = 0, categoryCode = 0;
        std::wstring categoryObjectName;
        // Every PUA detail must be read, and a null category counts as a failure.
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
        // During the cleanup phase the detection is still counted (true) but no line is written.
        if (!context.session.cleanupPhase) {
            context.output.Print(
                OutputSink::printf_output, L">>> %s '%s' (of type %s) found in %s %s\n",
                secondary ? L"PUA secondary" : L"PUA", categoryObjectName.c_str(),
                CategoryName(categoryCode), LocationTypeName(locationType), location.c_str());
        }
        return true;
    }

    switch (type) {
        case qmxi::kThreatVirus:
        case qmxi::kThreatVirusSecondKind:
        case qmxi::kThreatPua:
        case qmxi::kThreatVirusThirdKind:
            context.output.Print(OutputSink::printf_output, L">>> %s '%s' found in file %s\n",
                                 L"Virus", name.c_str(), location.c_str());
            break;
        case qmxi::kThreatFragment:
        case qmxi::kThreatFragmentSecondKind:
            context.output.Print(OutputSink::printf_output, L">>> %s '%s' found in file %s\n",
                                 L"Virus fragment", name.c_str(), location.c_str());
            break;
        case qmxi::kThreatSuspicious:
            context.output.Print(OutputSink::printf_output,
                                 L">>> File \"%s\" has been identified as suspicious '%s'.\n",
                                 location.c_str(), name.c_str());
            break;
        // An unlisted type writes nothing yet still counts as reported.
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
    // Disinfection runs only when the callbacks both asked for it and kept a detection.
    if (context.object.pendingDisinfection && context.object.pendingDetection) {
        const HRESULT result =
            context.session.engine->Disinfect(disinfectId, context.object.pendingDetection.get());
        // Only S_OK counts as success; any other result, including other success codes, is
        // reported as a failure.
        if (result == S_OK) {
            context.output.Print(OutputSink::printf_output, L"Disinfection successful\n");
            context.object.detected = Detection::none;
            outcome = outcomeDisinfected;
        } else {
            context.output.Print(OutputSink::printf_output, L"Disinfection failed\n");
            outcome = outcomeFound;
        }
        // The disinfection result replaces the scan result, so RescanObject's abort test sees it.
        context.session.lastEngineResult = result;
    }
    // A detection still marked after this step turns the outcome into found. A successful
    // disinfection has cleared the mark, so it stays disinfected.
    if (context.object.detected != Detection::none) outcome = outcomeFound;
    // The per-object state is cleared before the next object, whatever the outcome.
    context.object.Clear();
    if (outcome == outcomeFound) context.outcome.RaiseResult(kRunFoundNotCleaned);
    if (outcome == outcomeDisinfected) context.outcome.RaiseResult(kRunDisinfected);
    return outcome;
}

}  // namespace

ScanOutcome ScanObject(ScanContext& context, const std::wstring& path, bool first) {
    context.object.currentName = path;
    // A rescan runs with progress already marked as shown, so ShowProgress is not repeated for the
    // same path.
    context.object.progressShown = !first;
    ComPtr<IQmxiEnum> results;
    // PUA mode asks for the extended result list and disinfects through the PUA detection
    // interface.
    context.session.lastEngineResult = context.session.engine->ScanFile(
        path.c_str(), context.session.puaMode ? IID_IQmxiEnumEx : IID_IQmxiEnum, results.put());
    return FinishObject(context, std::move(results),
                        context.session.puaMode ? IID_IQmxiPuaDetection : IID_IQmxiDetection);
}

void RescanObject(ScanContext& context, const std::wstring& path) {
    int disinfections = 0;
    for (ScanOutcome outcome = ScanObject(context, path, true); outcome == outcomeDisinfected;
         outcome = ScanObject(context, path, false)) {
        // The loop goes on only while each pass disinfects something. With a limit of 2 the third
        // disinfection prints the message and stops, after three scans.
        if (++disinfections > context.settings.maxDisinfections) {
            context.output.Print(OutputSink::printf_output,
                                 L"Too many disinfection attempts for %s\n",
                                 ShownName(path).c_str());
            return;
        }
        // Checked after each successful disinfection: a stop request or an engine abort ends
        // rescanning with the object in its current state.
        if (ScanShouldStop(context) || IsEngineAbort(context.session.lastEngineResult)) return;
    }
}

void ScanBootArea(ScanContext& context, const ScanArea& area) {
    context.object.currentName = area.name;
    ComPtr<IQmxiEnum> results;
    // A boot record passes the area's first three values; a boot sector passes zeros. Both use the
    // plain detection interface, whatever the PUA mode.
    context.session.lastEngineResult =
        area.kind == areaBootRecord ? context.session.engine->ScanBootRecord(
                                          area.name.c_str(), area.values[0], area.values[1],
                                          area.values[2], IID_IQmxiEnum, results.put())
                                    : context.session.engine->ScanBootSector(
                                          area.name.c_str(), 0, 0, IID_IQmxiEnum, results.put());
    // The outcome is dropped; the run's result code has already been raised inside FinishObject.
    FinishObject(context, std::move(results), IID_IQmxiDetection);
}

namespace {
// Memory and registry: no disinfection follows; anything found counts as not cleaned.
void FinishSweep(ScanContext& context, ComPtr<IQmxiEnum> results) {
    results.reset();
    const bool found = context.object.detected != Detection::none;
    context.object.Clear();
    if (found) context.outcome.RaiseResult(kRunFoundNotCleaned);
}
}  // namespace

void ScanMemoryArea(ScanContext& context) {
    ComPtr<IQmxiEnum> results;
    // Set only around the engine call, so ShouldScan lets every offered name through while memory
    // is scanned.
    context.state.memoryScanInProgress = true;
    context.session.lastEngineResult = context.session.engine->ScanMemory(
        context.session.puaMode ? IID_IQmxiEnumEx : IID_IQmxiEnum, results.put());
    context.state.memoryScanInProgress = false;
    FinishSweep(context, std::move(results));
}

void ScanRegistryArea(ScanContext& context) {
    ComPtr<IQmxiEnum> results;
    // The registry scan always asks for the extended list, whether or not PUA mode is on.
    context.session.lastEngineResult =
        context.session.engine->ScanRegistry(IID_IQmxiEnumEx, results.put());
    FinishSweep(context, std::move(results));
}

}  // namespace veltrin
