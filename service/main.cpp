// The scan service: the program the front end installs as the temporary service
// "VeltrinRemedyTool" when the scan is to run under the local system account. It has no scan
// logic of its own: it hands its start arguments to the process's control object and runs the
// scan, whose every line goes to the front end through the output pipe.
#include "ScopedHandles.h"
#include "SystemInfo.h"
#include "TamberControl.h"
#include "ToolNames.h"

#include <windows.h>

#include <atomic>
#include <cwchar>
#include <mutex>
#include <utility>

using veltrin::kScanPipeName;
using veltrin::kToolName;

namespace {

// Connects to the front end's pipe as the process starts, before the dispatcher is entered.
TamberControl control(kScanPipeName);

std::mutex statusLock;
SERVICE_STATUS status = {};
SERVICE_STATUS_HANDLE statusHandle = nullptr;
// Set once the scan and the closing of the pipe are done; the stop handler waits for it.
std::atomic<bool> scanFinished{false};
// Set when the scan thread ended without finishing: the process then ends without running the
// control object's destructor, which would send the closing lines of a finished scan.
std::atomic<bool> scanBrokeOff{false};

void ReportState(DWORD state) {
    std::lock_guard<std::mutex> hold(statusLock);
    status.dwCurrentState = state;
    status.dwWin32ExitCode = 0;
    status.dwServiceSpecificExitCode = 0;
    status.dwCheckPoint = 0;
    status.dwWaitHint = 0;
    SetServiceStatus(statusHandle, &status);
}

void WINAPI ServiceCtrlHandler(DWORD code) {
    if (code != SERVICE_CONTROL_STOP) {
        std::lock_guard<std::mutex> hold(statusLock);
        SetServiceStatus(statusHandle, &status);
        return;
    }
    // The scan ends at its next look at the stop flags; the service stops only after that, so
    // that its closing lines still reach the front end.
    control.StopScan(0);
    while (!scanFinished) Sleep(200);
    ReportState(SERVICE_STOPPED);
}

// The scan thread carries a name that debuggers and process tools show. Systems before
// Windows 10 have no thread names: there the thread stays unnamed.
const wchar_t kScanThreadName[] = L"VeltrinRemedyTool scan";
void NameThread(HANDLE thread, const wchar_t* name) {
    using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, const wchar_t*);
    const auto setDescription =
        reinterpret_cast<SetThreadDescriptionFunction>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (setDescription != nullptr) setDescription(thread, name);
}

// The service's work: options, configuration, scan and the closing lines. It runs on a thread of
// its own that the service main function watches.
DWORD WINAPI RunScan(void* parameters) {
    const auto* arguments = static_cast<const std::pair<DWORD, wchar_t**>*>(parameters);
    const DWORD argc = arguments->first;
    wchar_t** const argv = arguments->second;

    // The front end passes all its own options; those that concern only it are ignored here.
    bool preview = false;
    const wchar_t* configPath = nullptr;
    for (DWORD i = 1; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"-debug") == 0) {
            control.SetDebug(true);
        } else if (std::wcscmp(argv[i], L"-preview") == 0) {
            preview = true;
        } else if (std::wcscmp(argv[i], L"-config") == 0 && i + 1 < argc) {
            configPath = argv[++i];
        }
    }

    const DWORD readResult = control.ReadConfigFile(configPath);
    if (readResult != ERROR_SUCCESS) {
        control.ReportConfigFailure(readResult, configPath, TamberControl::printf_output);
    } else {
        // A required restart reaches the front end as the scan's message.
        control.StartScan(preview);
    }

    // The closing lines go through the pipe; closing it ends the front end's relay. The service
    // stays running until the front end stops it.
    control.CloseLog();
    scanFinished = true;
    return 0;
}

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
    {
        std::lock_guard<std::mutex> hold(statusLock);
        status.dwServiceType = SERVICE_WIN32;
        status.dwCurrentState = SERVICE_START_PENDING;
        status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    }
    statusHandle = RegisterServiceCtrlHandlerW(kToolName, ServiceCtrlHandler);
    if (statusHandle == nullptr) return;
    ReportState(SERVICE_RUNNING);

    std::pair<DWORD, wchar_t**> arguments(argc, argv);
    veltrin::UniqueHandle scan(CreateThread(nullptr, 0, RunScan, &arguments, 0, nullptr));
    if (scan) {
        NameThread(scan.get(), kScanThreadName);
        WaitForSingleObject(scan.get(), INFINITE);
    } else {
        RunScan(&arguments);
    }
    if (scanFinished) return;

    // The scan thread ended without finishing (a thread that overflows its stack is ended alone
    // under some systems). Nothing the dead thread held can be trusted, its locks least of all:
    // the service reports itself stopped with the reason, and the process goes at once, which
    // closes the pipe and ends the front end's relay. No closing lines may follow.
    scanBrokeOff = true;
    {
        std::lock_guard<std::mutex> hold(statusLock);
        status.dwCurrentState = SERVICE_STOPPED;
        status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
        status.dwCheckPoint = 0;
        status.dwWaitHint = 0;
        SetServiceStatus(statusHandle, &status);
    }
    TerminateProcess(GetCurrentProcess(), ERROR_PROCESS_ABORTED);
}

}  // namespace

int wmain() {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kToolName), ServiceMain},
                                    {nullptr, nullptr}};
    StartServiceCtrlDispatcherW(table);
    if (scanBrokeOff) TerminateProcess(GetCurrentProcess(), ERROR_PROCESS_ABORTED);
    return 0;
}
