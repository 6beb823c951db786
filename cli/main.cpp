// The command-line front end: parses the options, then drives the process's control object
// through one run: configuration, banner, results of the last restart, the scan (here or in the
// scan service), the restart follow-up, and the exit actions.
#include "BootComponents.h"
#include "SystemInfo.h"
#include "TamberControl.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

TamberControl control;

const int kRestartCountdownSeconds = 120;
const int kPauseCountdownSeconds = 30;

BOOL WINAPI ConsoleCtrlHandler(DWORD controlType) {
    // Every console event stops the scan and cuts the countdowns short; none ends the process.
    control.StopScan(controlType);
    return TRUE;
}

// Writes straight to standard output: countdown dots are shown, never logged.
void WriteDirect(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Counts down once a second; false when a stop was requested on the way.
bool CountDown(int seconds) {
    for (int i = 0; i < seconds; ++i) {
        WriteDirect(".");
        Sleep(1000);
        if (control.ShouldWeStop()) return false;
    }
    return true;
}

// What happens on every way out once the options are parsed: the optional pause, then the
// optional uninstall. A stop during the pause skips the uninstall.
struct ExitActions {
    bool pause = false;
    bool uninstall = false;

    int Run(int exitCode) const {
        if (pause) {
            char text[64];
            std::snprintf(text, sizeof(text), "\nExiting in %d seconds", kPauseCountdownSeconds);
            WriteDirect(text);
            if (!CountDown(kPauseCountdownSeconds)) return exitCode;
        }
        if (uninstall) control.Uninstall();
        return exitCode;
    }
};

// The command line as the run needs it.
struct Options {
    bool preview = false, reboot = false, reset = false, skipScan = false, help = false;
    // A -config path that could not be made full: the run ends at once.
    bool configFailed = false;
    std::wstring configPath;  // full path; empty when no -config was given
    // The arguments as given, every -config value replaced by its full path: the list goes on to
    // the scan service and the run-once entry.
    std::vector<std::wstring> arguments;
    ExitActions exitActions;
};

void PrintHelp() {
    static const wchar_t* const lines[] = {
        L"-config X   : Specify alternative config file.\n",
        L"-debug      : Display extra logging information.\n",
        L"-help       : Display this help text.\n",
        L"-preview    : Don't do disinfection/cleanup.\n",
        L"-reboot     : Reboot automatically if required for cleanup.\n",
        L"-reset      : Remove any pending cleanup on reboot operations.\n",
        L"-uninstall  : Uninstall after scan and cleanup is complete.\n",
    };
    for (const wchar_t* line : lines) control.Printf(TamberControl::printf_output, L"%s", line);
}

// Reads the options in order. The commands among them (-debug, the boot component ones) take
// effect as they are met; parsing stops at a -config path that cannot be made full.
Options ParseOptions(int argc, wchar_t** argv) {
    Options options;
    options.arguments.assign(argv + 1, argv + argc);
    for (size_t i = 0; i < options.arguments.size(); ++i) {
        const std::wstring& option = options.arguments[i];
        if (option == L"-debug") {
            control.SetDebug(true);
        } else if (option == L"-pause") {
            options.exitActions.pause = true;
        } else if (option == L"-preview") {
            options.preview = true;
        } else if (option == L"-reboot") {
            options.reboot = true;
        } else if (option == L"-reset") {
            options.reset = true;
        } else if (option == L"-uninstall") {
            options.exitActions.uninstall = true;
        } else if (option == L"-exit") {
            options.skipScan = true;
        } else if (option == L"-btinstalldrv") {
            control.Printf(TamberControl::printf_output,
                           L"InstallBTComponents (with driver) returned %d\n",
                           int(veltrin::InstallBTComponents(true)));
            options.skipScan = true;
        } else if (option == L"-btinstall") {
            control.Printf(TamberControl::printf_output,
                           L"InstallBTComponents (no driver) returned %d\n",
                           int(veltrin::InstallBTComponents(false)));
            options.skipScan = true;
        } else if (option == L"-btuninstall") {
            control.Printf(TamberControl::printf_output, L"UninstallBTComponents returned %d\n",
                           int(veltrin::UninstallBTComponents()));
            options.skipScan = true;
        } else if (option == L"-removeall") {
            // The package's uninstall runs this while the tool's files are still there.
            control.RemoveFromSystem();
            options.skipScan = true;
        } else if (option == L"-config" && i + 1 < options.arguments.size()) {
            ++i;
            wchar_t fullPath[MAX_PATH];
            const DWORD length =
                GetFullPathNameW(options.arguments[i].c_str(), MAX_PATH, fullPath, nullptr);
            // A full path that does not fit is refused like a failed call, never cut short; an
            // empty name fails without an error code of its own.
            if (length == 0 || length >= MAX_PATH) {
                DWORD error = length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
                if (error == ERROR_SUCCESS) error = ERROR_INVALID_NAME;
                control.ReportFailure(error, L"Error: GetFullPathName failed",
                                      TamberControl::printf_output);
                options.configFailed = true;
                return options;
            }
            options.configPath = fullPath;
            options.arguments[i] = fullPath;
        } else if (option == L"-help" || option == L"-h") {
            options.help = true;
        } else {
            control.Printf(TamberControl::printf_error,
                           L"Warning: invalid command line parameter \"%s\"\n\n", option.c_str());
            options.help = true;
        }
    }
    return options;
}

// The run once the options are read: configuration, banner, results of the last restart, the
// scan here or in the scan service, the restart follow-up. The exit code.
int Run(const Options& options) {
    const ExitActions& exitActions = options.exitActions;
    if (options.configFailed) return exitActions.Run(1);
    if (options.help) {
        control.Welcome();
        PrintHelp();
        return exitActions.Run(1);
    }

    const wchar_t* const configPath =
        options.configPath.empty() ? nullptr : options.configPath.c_str();
    const DWORD readResult = control.ReadConfigFile(configPath);
    control.Welcome();
    if (options.reset) control.ResetBootTasks();
    if (readResult != ERROR_SUCCESS) {
        control.ReportConfigFailure(readResult, configPath, TamberControl::printf_error);
        return exitActions.Run(1);
    }

    DWORD status = control.ReportRebootResults();
    // A report that could not be made, or pending work that nothing would carry out, ends the run
    // with 1, so that a deployment script sees it; the report has said what it was.
    const int exitCode =
        status == ERROR_SUCCESS || status == ERROR_SUCCESS_REBOOT_REQUIRED ? 0 : 1;
    if (options.skipScan) return exitActions.Run(exitCode);

    std::vector<const wchar_t*> arguments;
    for (const std::wstring& argument : options.arguments) arguments.push_back(argument.c_str());
    const DWORD count = static_cast<DWORD>(arguments.size());
    if (status == ERROR_SUCCESS) {
        if (options.reboot) {
            control.Printf(TamberControl::printf_error,
                           L"Will reboot automatically if required to complete cleanup.\n\n");
        }
        status = control.IsService() ? control.CreateScanService(count, arguments.data())
                                     : control.StartScan(options.preview);
    }

    if (status != ERROR_SUCCESS_REBOOT_REQUIRED) return exitActions.Run(exitCode);
    // The uninstall waits for the run after the restart.
    const ExitActions beforeRestart{exitActions.pause, false};
    control.SetRunOnce(count, arguments.data());
    if (options.reboot) {
        control.Printf(TamberControl::printf_output,
                       L"Restarting in %d seconds to complete cleanup\n", kRestartCountdownSeconds);
        if (!CountDown(kRestartCountdownSeconds)) return beforeRestart.Run(1);
        if (!RebootSystem()) {
            control.ReportFailure(GetLastError(), L"Error: failed to restart computer");
        }
    }
    return beforeRestart.Run(0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);
    return Run(ParseOptions(argc, argv));
}
