// The scan run: settings and areas from config.xml, the engine, the passes, and the end of the run.
#include "Config.h"
#include "EngineSetup.h"
#include "Privileges.h"
#include "ScanAreas.h"
#include "ScanReport.h"
#include "ScanRun.h"
#include "SentrixControl.h"
#include "SystemInfo.h"
#include "TamberControl.h"
#include "Text.h"
#include "ToolNames.h"

#include <cerrno>
#include <clocale>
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
        pieces.push_back(
            wide.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start));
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
    for (const ArchiveType& type : context.settings.archiveTypes) {
        HRESULT result =
            context.session.engine->SetOption(type.option.c_str(), qmxi::kOptionText, L"1");
        if (SUCCEEDED(result)) {
            for (const std::wstring& extension : type.extensions) {
                if (!context.settings.archiveExtensions.Add(extension)) result = E_UNEXPECTED;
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
    const size_t count = context.session.areas.Count();
    for (size_t i = 0; i < count; ++i) {
        // The area list may not change while it is walked; each area is scanned from a copy.
        const ScanArea area = context.session.areas[i];
        ScanOneArea(context, area);
        if (ScanShouldStop(context) || IsEngineAbort(context.session.lastEngineResult)) {
            context.outcome.resultCode = kRunStopped;
            break;
        }
    }
    return context.outcome.resultCode;
}

namespace {

// What the run's options decide beyond the context's own settings.
struct RunOptions {
    bool pua = true;
    int repeat = 1;
};

// One attribute of an options element. An engine setting whose result is a failure is reported;
// the run goes on.
void ApplyOption(TamberControl& control, ScanContext& context, RunOptions& run, const char* name,
                 const char* value) {
    const bool on = ConfigBool(value);
    HRESULT result = S_OK;
    bool engineSetting = false;
    if (Is(name, "all")) {
        context.settings.allFiles = on;
    } else if (Is(name, "followreparse")) {
        context.settings.followReparse = on;
    } else if (Is(name, "ext") || Is(name, "next")) {
        engineSetting = true;
        for (const std::wstring& piece : Pieces(value)) {
            if (Is(name, "ext")) {
                if (!context.settings.executableExtensions.Add(piece)) result = E_OUTOFMEMORY;
            } else {
                context.settings.executableExtensions.Remove(piece);
            }
        }
    } else if (Is(name, "archive")) {
        engineSetting = true;
        if (on) result = SwitchOnArchives(context);
    } else if (Is(name, "extensive")) {
        engineSetting = true;
        result = SetExtensiveGroup(context, on);
    } else if (Is(name, "pua")) {
        run.pua = on;
    } else if (Is(name, "recurse") || Is(name, "recursive")) {
        context.settings.recursive = on;
    } else if (Is(name, "repeat")) {
        run.repeat = RepeatSetting(control, value, run.repeat);
    } else if (Is(name, "suspicious")) {
        engineSetting = true;
        result = SetEngineOption(context, L"BehaviourSuspicious", on);
    } else if (Is(name, "service")) {
        // Read by ReadConfigFile: it decides where the scan runs.
    } else {
        engineSetting = true;
        result = SetEngineOption(context, Utf8ToWideOrBytes(name), on);
    }
    if (engineSetting && OptionFailed(result)) {
        context.output.Print(OutputSink::printf_error,
                             L"Couldn't apply option '%s' to the detection engine [0x%08lx].\n",
                             Utf8ToWideOrBytes(name).c_str(), static_cast<unsigned long>(result));
    }
}

// Settings: every attribute of every options element, in document order.
RunOptions ApplyOptions(TamberControl& control, ScanContext& context) {
    RunOptions run;
    const TiXmlElement* root = control.FirstChildElement("veltrin");
    for (const TiXmlElement* options = root ? root->FirstChildElement("options") : nullptr;
         options != nullptr; options = options->NextSiblingElement("options")) {
        for (const TiXmlAttribute* attribute = options->FirstAttribute(); attribute != nullptr;
             attribute = attribute->Next()) {
            const char* name = attribute->Name();
            const char* value = attribute->Value();
            control.Printf(TamberControl::printf_log, L"Option %S = %S\n", name, value);
            if (name != nullptr && value != nullptr)
                ApplyOption(control, context, run, name, value);
        }
    }
    return run;
}

// The process-wide settings a scan run needs, put back as they were when the run ends: no system
// dialog for a drive without a medium, the backup privilege, and the run-time library's narrow
// text (the engine's and the log's) in the OEM code page.
class ScanProcessSettings {
public:
    ScanProcessSettings() : errorMode_(SetErrorMode(SEM_FAILCRITICALERRORS)) {
        enabledBackupPrivilege_ = SetProcessPrivilege(SE_BACKUP_NAME, true);
        if (const char* locale = std::setlocale(LC_CTYPE, nullptr)) locale_ = locale;
        std::setlocale(LC_CTYPE, ".OCP");
    }
    ~ScanProcessSettings() {
        if (!locale_.empty()) std::setlocale(LC_CTYPE, locale_.c_str());
        if (enabledBackupPrivilege_) SetProcessPrivilege(SE_BACKUP_NAME, false);
        SetErrorMode(errorMode_);
    }
    ScanProcessSettings(const ScanProcessSettings&) = delete;
    ScanProcessSettings& operator=(const ScanProcessSettings&) = delete;

private:
    UINT errorMode_;
    std::string locale_;  // empty when it could not be read
    bool enabledBackupPrivilege_ = false;
};

// The scan below the file system that a pass asked for after its areas.
struct LowLevelScan {
    bool raw = false;
    bool rootkit = false;
};

// The areas of one scan element; an element without a known area is reported and adds none.
void AddAreasOf(TamberControl& control, ScanContext& context, const TiXmlElement& scan,
                LowLevelScan& lowLevel) {
    const char* area = scan.Attribute("area");
    if (area == nullptr) {
        control.Printf(TamberControl::printf_error,
                       L"Error: scan element has no area specified.\n");
        return;
    }
    const TiXmlNode* first = scan.FirstChild();
    const char* text = first && first->ToText() ? first->Value() : nullptr;
    bool added = true;
    if (Is(area, "system")) {
        if (ConfigBool(scan.Attribute("raw"))) {
            control.Printf(TamberControl::printf_log, L"Scan area: system (raw mode)\n");
            lowLevel.raw = true;
        } else {
            control.Printf(TamberControl::printf_log, L"Scan area: system\n");
            const char* removable = scan.Attribute("removable");
            added = AddSystemAreas(context, removable == nullptr || ConfigBool(removable));
        }
    } else if (Is(area, "file") && text != nullptr) {
        const std::wstring path = Utf8ToWideOrBytes(text);
        control.Printf(TamberControl::printf_log, L"Scan area: file \"%s\"\n", path.c_str());
        std::wstring expanded = path;
        ExpandEnvironment(path, expanded);
        added = AddFileArea(context, expanded);
    } else if (Is(area, "boot")) {
        control.Printf(TamberControl::printf_log, L"Scan area: boot sectors\n");
        added = AddBootAreas(context);
    } else if (Is(area, "memory")) {
        control.Printf(TamberControl::printf_log, L"Scan area: memory\n");
        added = AddSpecialArea(context, areaMemory);
    } else if (Is(area, "registry")) {
        control.Printf(TamberControl::printf_log, L"Scan area: registry\n");
        added = AddSpecialArea(context, areaRegistry);
    } else if (Is(area, "rootkit")) {
        control.Printf(TamberControl::printf_log, L"Scan area: search for rootkits\n");
        lowLevel.rootkit = true;
    } else {
        control.Printf(TamberControl::printf_error, L"Error: scan area '%S' is not recognised.\n",
                       area);
        return;
    }
    if (!added)
        control.Printf(TamberControl::printf_error, L"Error: failed to add scan area '%S'.\n",
                       area);
}

// The area list of a pass, from the scan elements in document order.
LowLevelScan CollectAreas(TamberControl& control, ScanContext& context) {
    context.session.areas.Clear();
    LowLevelScan lowLevel;
    const TiXmlElement* root = control.FirstChildElement("veltrin");
    for (const TiXmlElement* scan = root ? root->FirstChildElement("scan") : nullptr;
         scan != nullptr; scan = scan->NextSiblingElement("scan")) {
        AddAreasOf(control, context, *scan, lowLevel);
    }
    return lowLevel;
}

bool CleanupEnabled(TamberControl& control, ScanContext& context, bool pua) {
    const HRESULT result = EnableCleanup(context, pua);
    if (!OptionFailed(result)) return true;
    control.Printf(TamberControl::printf_error, L"Error: failed to enable cleanup (error 0x%x)\n",
                   unsigned(result));
    return false;
}

// Scans the area list; the run's result after it.
DWORD ScanAreaList(TamberControl& control, ScanContext& context) {
    const DWORD result = RunScanAreas(context);
    ShowProgress(context, nullptr);
    if (result == kRunSetupFailure) {
        control.Printf(TamberControl::printf_error,
                       L"Error: failed to scan all specified areas.\n");
    }
    return result;
}

// The restart actions of this run are not to be carried out: none is kept, none asks for a restart.
void WithdrawRestart(TamberControl& control, ScanContext& context) {
    control.ResetBootTasks();
    context.outcome.restartRequired = false;
}

enum class PassEnd { next, stopped, failed };

// The raw-disk scan or the rootkit search after the areas of a pass, and its restart actions.
PassEnd RunLowLevelPass(TamberControl& control, ScanContext& context, ScanAreaKind kind,
                        bool preview) {
    context.session.areas.Clear();
    if (!AddSpecialArea(context, kind)) {
        control.Printf(TamberControl::printf_error, L"Error: failed to add raw scan area.\n");
        return PassEnd::failed;
    }
    if (!preview) {
        if (!CleanupEnabled(control, context, false)) return PassEnd::failed;
        context.session.disinfectEnabled = false;
    }
    ScanAreaList(control, context);
    if (control.ShouldWeStop()) return PassEnd::stopped;
    if (!preview && ProcessRawResults(context) == kRunSetupFailure)
        WithdrawRestart(control, context);
    return PassEnd::next;
}

// One pass: the areas, the engine's cleanup list, then any scan below the file system.
PassEnd RunPass(TamberControl& control, ScanContext& context, const RunOptions& run, bool preview) {
    if (!preview && !CleanupEnabled(control, context, run.pua)) return PassEnd::failed;
    const LowLevelScan lowLevel = CollectAreas(control, context);
    control.Printf(TamberControl::printf_log, L"\n");
    const DWORD result = ScanAreaList(control, context);
    if (control.ShouldWeStop()) return PassEnd::stopped;
    if (!preview) {
        if (ProcessCleanupList(context) == kRunSetupFailure) {
            WithdrawRestart(control, context);
            return PassEnd::next;
        }
    } else if (result == kRunSetupFailure) {
        return PassEnd::next;
    }
    if (!lowLevel.raw && !lowLevel.rootkit) return PassEnd::next;
    return RunLowLevelPass(control, context, lowLevel.raw ? areaRawSystem : areaRootkitSearch,
                           preview);
}

// The run's answer once its passes are done: a stopped run keeps no restart actions.
DWORD FinishRun(TamberControl& control, ScanContext& context) {
    if (control.ShouldWeStop()) {
        WithdrawRestart(control, context);
        return 0;
    }
    if (context.outcome.restartRequired) {
        control.Printf(TamberControl::printf_output, kRestartLine);
        return ERROR_SUCCESS_REBOOT_REQUIRED;
    }
    return 0;
}

}  // namespace

DWORD TamberControl::StartScan(bool preview) {
    if (!configLoaded) return 1;
    SetProcessPrivilege(SE_BACKUP_NAME, true);
    SetProcessPrivilege(SE_RESTORE_NAME, true);

    // Put back after the context (and its engine) has gone.
    const ScanProcessSettings processSettings;
    std::unique_ptr<ScanContext> context;
    if (InitialiseEngine(output, context) != 0) return 1;
    std::wstring version;
    const HRESULT versionResult = QueryDataVersion(*context, version);
    if (FAILED(versionResult)) {
        Printf(printf_error, L"Error: failed to load virus data (error 0x%x)\n",
               unsigned(versionResult));
        return 1;
    }
    Printf(printf_log, L"Virus data version %s\n\n", version.c_str());
    Printf(printf_output, L"Log file path: %s\n\n", GetLogPath().c_str());
    context->settings.verbosity =
        output.HasPipe() || output.Debug() ? Verbosity::everyObject : Verbosity::spinner;
    context->settings.preview = preview;

    const RunOptions run = ApplyOptions(*this, *context);
    Printf(printf_log, L"\n");
    if (preview)
        Printf(printf_output,
               L"Running in preview mode - will not perform disinfection/cleanup\n\n");

    if (!BuildSystemFileList(*context)) {
        context->output.Print(OutputSink::printf_error, L"Error initialising detection engine %s\n",
                              L"[0x00000003]");
        context->outcome.resultCode = kRunSetupFailure;
        return 1;
    }

    // Resumed before the engine goes with the context.
    const OnAccessPause onAccess;
    for (int pass = 0; pass < run.repeat && !context->outcome.restartRequired; ++pass) {
        const PassEnd end = RunPass(*this, *context, run, preview);
        if (end == PassEnd::failed) return 1;
        if (end == PassEnd::stopped) break;
    }
    return FinishRun(*this, *context);
}
