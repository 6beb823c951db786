// The command-line front end: parses the options, then drives the process's control object
// through one run: configuration, banner, results of the last restart, the scan (here or in the
// scan service), the restart follow-up, and the exit actions.
#include "BootComponents.h"
#include "SystemInfo.h"
#include "TamberControl.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

using veltrin::ErrorText;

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
class ExitActions {
public:
    ExitActions(TamberControl& owner) : control_(owner) {}
    bool pause = false;
    bool uninstall = false;

    int Run(int exitCode) {
        if (pause) {
            char text[64];
            std::snprintf(text, sizeof(text), "\nExiting in %d seconds", kPauseCountdownSeconds);
            WriteDirect(text);
            if (!CountDown(kPauseCountdownSeconds)) return exitCode;
        }
        if (uninstall) control_.Uninstall();
        return exitCode;
    }

private:
    TamberControl& control_;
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

}  // namespace

int wmain(int argc, wchar_t** argv) {
    SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);

    bool preview = false, reboot = false, reset = false, skipScan = false, help = false;
    bool configGiven = false;
    ExitActions exitActions(control);
    // Every -config value is replaced in the argument list by its full path, kept here; the
    // list goes on to the scan service and the run-once entry.
    wchar_t configPath[MAX_PATH] = L"";
    std::vector<wchar_t*> arguments(argv + 1, argv + argc);

    for (size_t i = 0; i < arguments.size(); ++i) {
        const wchar_t* option = arguments[i];
        auto is = [option](const wchar_t* name) { return std::wcscmp(option, name) == 0; };
        if (is(L"-debug")) {
            control.SetDebug(true);
        } else if (is(L"-pause")) {
            exitActions.pause = true;
        } else if (is(L"-preview")) {
            preview = true;
        } else if (is(L"-reboot")) {
            reboot = true;
        } else if (is(L"-reset")) {
            reset = true;
        } else if (is(L"-uninstall")) {
            exitActions.uninstall = true;
        } else if (is(L"-exit")) {
            skipScan = true;
        } else if (is(L"-btinstalldrv")) {
            control.Printf(TamberControl::printf_output,
                           L"InstallBTComponents (with driver) returned %d\n",
                           int(veltrin::InstallBTComponents(true)));
            skipScan = true;
        } else if (is(L"-btinstall")) {
            control.Printf(TamberControl::printf_output,
                           L"InstallBTComponents (no driver) returned %d\n",
                           int(veltrin::InstallBTComponents(false)));
            skipScan = true;
        } else if (is(L"-btuninstall")) {
            control.Printf(TamberControl::printf_output, L"UninstallBTComponents returned %d\n",
                           int(veltrin::UninstallBTComponents()));
            skipScan = true;
        } else if (is(L"-config") && i + 1 < arguments.size()) {
            ++i;
            const DWORD length = GetFullPathNameW(arguments[i], MAX_PATH, configPath, nullptr);
            // A full path that does not fit is refused like a failed call, never cut short; an
            // empty name fails without an error code of its own.
            if (length == 0 || length >= MAX_PATH) {
                DWORD error = length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
                if (error == ERROR_SUCCESS) error = ERROR_INVALID_NAME;
                control.Printf(TamberControl::printf_output,
                               L"Error: GetFullPathName failed (%s)\n", ErrorText(error).c_str());
                return exitActions.Run(1);
            }
            arguments[i] = configPath;
            configGiven = true;
        } else if (is(L"-help") || is(L"-h")) {
            help = true;
        } else {
            control.Printf(TamberControl::printf_error,
                           L"Warning: invalid command line parameter \"%s\"\n\n", option);
            help = true;
        }
    }

    if (help) {
        control.Welcome();
        PrintHelp();
        return exitActions.Run(1);
    }

    const DWORD readResult = control.ReadConfigFile(configGiven ? configPath : nullptr);
    control.Welcome();
    if (reset) control.ResetBootTasks();
    if (readResult != ERROR_SUCCESS) {
        if (configGiven) {
            control.Printf(TamberControl::printf_error,
                           L"Error: failed to read config file \"%s\" (%s)\n\n", configPath,
                           ErrorText(readResult).c_str());
        } else {
            control.Printf(TamberControl::printf_error,
                           L"Error: failed to read config file (%s)\n\n",
                           ErrorText(readResult).c_str());
        }
        return exitActions.Run(1);
    }

    DWORD status = control.ReportRebootResults();
    if (skipScan) return exitActions.Run(0);

    const DWORD count = static_cast<DWORD>(arguments.size());
    if (status == ERROR_SUCCESS) {
        if (reboot) {
            control.Printf(TamberControl::printf_error,
                           L"Will reboot automatically if required to complete cleanup.\n\n");
        }
        status = control.IsService() ? control.CreateScanService(count, arguments.data())
                                     : control.StartScan(preview);
    }

    if (status == ERROR_SUCCESS_REBOOT_REQUIRED) {
        exitActions.uninstall = false;  // the uninstall waits for the run after the restart
        control.SetRunOnce(count, arguments.data());
        if (reboot) {
            control.Printf(TamberControl::printf_output,
                           L"Restarting in %d seconds to complete cleanup\n",
                           kRestartCountdownSeconds);
            if (!CountDown(kRestartCountdownSeconds)) return exitActions.Run(1);
            if (!RebootSystem()) {
                control.Printf(TamberControl::printf_error,
                               L"Error: failed to restart computer (%s)\n",
                               ErrorText(GetLastError()).c_str());
            }
        }
    }
    return exitActions.Run(0);
}
