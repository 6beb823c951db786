// The scan run: settings and areas from config.xml, the engine, the passes, and the end of the run.
#include "Config.h"
#include "EngineSetup.h"
#include "Privileges.h"
#include "ScanAreas.h"
#include "ScanReport.h"
#include "ScanRun.h"
#include "SentrixControl.h"
#include "SystemInfo.h"
#include "Text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

using namespace veltrin;

namespace {

bool Is(const char* name, const char* wanted) { return _stricmp(name, wanted) == 0; }

bool OptionFailed(HRESULT result) {
    return FAILED(result) || static_cast<DWORD>(result) == qmxi::kOptionNotApplied;
}

// Each comma-separated piece of the value, widened.
std::vector<std::wstring> Pieces(const char* value) {
    std::vector<std::wstring> pieces;
    const std::wstring wide = Utf8ToWideOrBytes(value);
    size_t start = 0;
    for (;;) {
        const size_t comma = wide.find(L',', start);
        pieces.push_back(wide.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start));
        if (comma == std::wstring::npos) return pieces;
        start = comma + 1;
    }
}

// More passes than this are not a scan but a hang: each pass walks every area again.
constexpr int kMaxScanPasses = 100;

// The "repeat" setting: the value read as a decimal integer (text that is not a number gives 0).
// A negative value is refused (the passes stay at current) and a larger one than kMaxScanPasses is
// cut down, each with a warning. Returns the passes to run.
int RepeatSetting(TamberControl& control, const char* value, int current) {
    errno = 0;
    const long long asked = std::strtoll(value, nullptr, 10);
    if (asked < 0) {
        control.Printf(TamberControl::printf_error,
                       L"Warning: repeat value \"%S\" is negative and is ignored.\n", value);
        return current;
    }
    if (asked > kMaxScanPasses || errno == ERANGE) {
        control.Printf(TamberControl::printf_error,
                       L"Warning: repeat value \"%S\" is too large; %d passes will run.\n", value,
                       kMaxScanPasses);
        return kMaxScanPasses;
    }
    return static_cast<int>(asked);
}

HRESULT SwitchOnArchives(ScanContext& context) {
    HRESULT last = S_OK;
    for (const ArchiveType& type : context.archiveTypes) {
        HRESULT result = context.engine->SetOption(type.option.c_str(), qmxi::kOptionText, L"1");
        if (SUCCEEDED(result)) {
            for (const std::wstring& extension : type.extensions) {
                if (!context.archiveExtensions.Add(extension)) result = E_UNEXPECTED;
            }
        } else if (static_cast<DWORD>(result) == qmxi::kFormatNotSupported) {
            result = S_OK;
        }
        last = result;
    }
    return last;
}

}  // namespace

DWORD veltrin::RunScanAreas(ScanContext& context) {
    const size_t count = context.areas.Count();
    for (size_t i = 0; i < count; ++i) {
        // The area list may not change while it is walked; each area is scanned from a copy.
        const ScanArea area = context.areas[i];
        ScanOneArea(context, area);
        if (ScanShouldStop(context) || IsEngineAbort(context.lastEngineResult)) {
            context.resultCode = kRunStopped;
            break;
        }
    }
    return context.resultCode;
}

DWORD TamberControl::StartScan(bool preview) {
    if (!configLoaded) return 1;
    SetProcessPrivilege(SE_BACKUP_NAME, true);
    SetProcessPrivilege(SE_RESTORE_NAME, true);

    ScanContext* context = nullptr;
    if (InitialiseEngine(logFile.get(), pipeFile.get(), printfCallback, printfContext, &context) != 0) {
        ReleaseEngine(context);
        return 1;
    }
    std::wstring version;
    const HRESULT versionResult = QueryDataVersion(*context, version);
    if (FAILED(versionResult)) {
        Printf(printf_error, L"Error: failed to load virus data (error 0x%x)\n", unsigned(versionResult));
        ReleaseEngine(context);
        return 1;
    }
    Printf(printf_log, L"Virus data version %s\n\n", version.c_str());
    Printf(printf_output, L"Log file path: %s\n\n", GetLogPath().c_str());
    context->verbosity = pipeFile || debug ? 4 : 2;

    // Settings: every attribute of every options element, in document order.
    bool pua = true;
    int repeat = 1;
    const TiXmlElement* root = FirstChildElement("veltrin");
    for (const TiXmlElement* options = root ? root->FirstChildElement("options") : nullptr; options != nullptr;
         options = options->NextSiblingElement("options")) {
        for (const TiXmlAttribute* attribute = options->FirstAttribute(); attribute != nullptr;
             attribute = attribute->Next()) {
            const char* name = attribute->Name();
            const char* value = attribute->Value();
            Printf(printf_log, L"Option %S = %S\n", name, value);
            if (name == nullptr || value == nullptr) continue;
            const bool on = ConfigBool(value);
            HRESULT result = S_OK;
            bool engineSetting = false;
            if (Is(name, "all")) {
                context->allFiles = on;
            } else if (Is(name, "followreparse")) {
                context->followReparse = on;
            } else if (Is(name, "ext") || Is(name, "next")) {
                engineSetting = true;
                for (const std::wstring& piece : Pieces(value)) {
                    if (Is(name, "ext")) {
                        if (!context->executableExtensions.Add(piece)) result = E_OUTOFMEMORY;
                    } else {
                        context->executableExtensions.Remove(piece);
                    }
                }
            } else if (Is(name, "archive")) {
                engineSetting = true;
                if (on) result = SwitchOnArchives(*context);
            } else if (Is(name, "extensive")) {
                engineSetting = true;
                result = SetExtensiveGroup(*context, on);
            } else if (Is(name, "pua")) {
                pua = on;
            } else if (Is(name, "recurse") || Is(name, "recursive")) {
                context->recursive = on;
            } else if (Is(name, "repeat")) {
                repeat = RepeatSetting(*this, value, repeat);
            } else if (Is(name, "suspicious")) {
                engineSetting = true;
                result = SetEngineOption(*context, L"BehaviourSuspicious", on);
            } else if (Is(name, "service")) {
                // Read by ReadConfigFile: it decides where the scan runs.
            } else {
                engineSetting = true;
                result = SetEngineOption(*context, Utf8ToWideOrBytes(name), on);
            }
            if (engineSetting && OptionFailed(result)) {
                ScanOutput(stderr, context, L"Couldn't apply option '%s' to the detection engine [0x%08lx].\n",
                           Utf8ToWideOrBytes(name).c_str(), static_cast<unsigned long>(result));
            }
        }
    }
    Printf(printf_log, L"\n");
    if (preview) Printf(printf_output, L"Running in preview mode - will not perform disinfection/cleanup\n\n");

    if (!BuildSystemFileList(*context)) {
        ScanOutput(stderr, context, L"Error initialising detection engine %s\n", L"[0x00000003]");
        context->resultCode = kRunSetupFailure;
        ReleaseEngine(context);
        return 1;
    }

    std::unique_ptr<CSentrixControl> onAccess = PauseOnAccess();
    auto endRun = [&](DWORD result) {
        ResumeOnAccess(std::move(onAccess));
        ReleaseEngine(context);
        return result;
    };

    for (int pass = 0; pass < repeat; ++pass) {
        if (context->restartRequired) break;
        if (!preview) {
            const HRESULT result = EnableCleanup(*context, pua);
            if (OptionFailed(result)) {
                Printf(printf_error, L"Error: failed to enable cleanup (error 0x%x)\n", unsigned(result));
                return endRun(1);
            }
        }
        context->areas.Clear();
        bool raw = false, rootkit = false;
        for (const TiXmlElement* scan = root ? root->FirstChildElement("scan") : nullptr; scan != nullptr;
             scan = scan->NextSiblingElement("scan")) {
            const char* area = scan->Attribute("area");
            if (area == nullptr) {
                Printf(printf_error, L"Error: scan element has no area specified.\n");
                continue;
            }
            const TiXmlNode* first = scan->FirstChild();
            const char* text = first && first->ToText() ? first->Value() : nullptr;
            bool added = true;
            if (Is(area, "system")) {
                if (ConfigBool(scan->Attribute("raw"))) {
                    Printf(printf_log, L"Scan area: system (raw mode)\n");
                    raw = true;
                } else {
                    Printf(printf_log, L"Scan area: system\n");
                    const char* removable = scan->Attribute("removable");
                    added = AddSystemAreas(*context, removable == nullptr || ConfigBool(removable));
                }
            } else if (Is(area, "file") && text != nullptr) {
                const std::wstring path = Utf8ToWideOrBytes(text);
                Printf(printf_log, L"Scan area: file \"%s\"\n", path.c_str());
                std::wstring expanded = path;
                ExpandEnvironment(path, expanded);
                added = AddFileArea(*context, expanded);
            } else if (Is(area, "boot")) {
                Printf(printf_log, L"Scan area: boot sectors\n");
                added = AddBootAreas(*context);
            } else if (Is(area, "memory")) {
                Printf(printf_log, L"Scan area: memory\n");
                added = AddSpecialArea(*context, areaMemory);
            } else if (Is(area, "registry")) {
                Printf(printf_log, L"Scan area: registry\n");
                added = AddSpecialArea(*context, areaRegistry);
            } else if (Is(area, "rootkit")) {
                Printf(printf_log, L"Scan area: search for rootkits\n");
                rootkit = true;
            } else {
                Printf(printf_error, L"Error: scan area '%S' is not recognised.\n", area);
                continue;
            }
            if (!added) Printf(printf_error, L"Error: failed to add scan area '%S'.\n", area);
        }

        Printf(printf_log, L"\n");
        DWORD result = RunScanAreas(*context);
        ShowProgress(*context, nullptr);
        if (result == kRunSetupFailure) Printf(printf_error, L"Error: failed to scan all specified areas.\n");
        if (stopRequested) break;
        if (!preview) {
            if (ProcessCleanupList(*context) == kRunSetupFailure) {
                ResetBootTasks();
                context->restartRequired = false;
                continue;
            }
        } else if (result == kRunSetupFailure) {
            continue;
        }
        if (!raw && !rootkit) continue;

        context->areas.Clear();
        if (!AddSpecialArea(*context, raw ? areaRawSystem : areaRootkitSearch)) {
            Printf(printf_error, L"Error: failed to add raw scan area.\n");
            return endRun(1);
        }
        if (!preview) {
            const HRESULT enabled = EnableCleanup(*context, false);
            if (OptionFailed(enabled)) {
                Printf(printf_error, L"Error: failed to enable cleanup (error 0x%x)\n", unsigned(enabled));
                return endRun(1);
            }
            context->disinfectEnabled = false;
        }
        result = RunScanAreas(*context);
        ShowProgress(*context, nullptr);
        if (result == kRunSetupFailure) Printf(printf_error, L"Error: failed to scan all specified areas.\n");
        if (stopRequested) break;
        if (!preview && ProcessRawResults(*context) == kRunSetupFailure) {
            ResetBootTasks();
            context->restartRequired = false;
        }
    }

    if (stopRequested) {
        ResetBootTasks();
        context->restartRequired = false;
        return endRun(0);
    }
    if (context->restartRequired) {
        Printf(printf_output, L"The computer must be restarted in order to complete the cleanup.\n");
        return endRun(ERROR_SUCCESS_REBOOT_REQUIRED);
    }
    return endRun(0);
}
