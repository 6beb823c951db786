// The scan in the temporary service "VeltrinRemedyTool": the pipe the service writes its output
// to, the service's creation, start and stop, and the relay of its output to this process's
// console and log.
#include "ScanService.h"

#include "SystemInfo.h"
#include "ToolNames.h"

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <future>
#include <string>

namespace veltrin {

namespace {

const DWORD kPipeBufferBytes = 4096;
const DWORD kStopTimeoutMs = 60000;
// The service connects to the pipe as its process starts, before it reports running; one that
// has not connected by then never will.
const DWORD kConnectTimeoutMs = 60000;
// A stopped service's process ends within moments; one that has not after this never will.
const DWORD kRemovalTimeoutMs = 30000;
// How often a blocked wait looks at the stop flag and the service.
const DWORD kWaitSliceMs = 200;
const wchar_t kSpinner[] = {L'/', L'-', L'\\', L'|'};

bool QueryStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
    DWORD needed = 0;
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(status),
                                sizeof(*status), &needed) != FALSE;
}

DWORD StartPollInterval(DWORD waitHint) { return std::clamp<DWORD>(waitHint / 10, 1000, 10000); }

// A service that reports no wait hint would otherwise be queried in a busy loop.
DWORD StopPollInterval(DWORD waitHint) { return std::clamp<DWORD>(waitHint, 100, 10000); }

// Waits for an overlapped operation on the handle, calling whileWaiting every slice. True when
// it completed; a message that did not fit the buffer counts as completed with what was read.
bool FinishOverlapped(HANDLE handle, OVERLAPPED* overlapped, DWORD* bytes,
                      const std::function<void()>& whileWaiting) {
    while (WaitForSingleObject(overlapped->hEvent, kWaitSliceMs) == WAIT_TIMEOUT) {
        if (whileWaiting) whileWaiting();
    }
    if (GetOverlappedResult(handle, overlapped, bytes, TRUE)) return true;
    return GetLastError() == ERROR_MORE_DATA;
}

// One pipe message, or the first 4096 bytes of a longer one (the rest comes with the next reads).
bool ReadPipeMessage(HANDLE pipe, wchar_t* buffer, DWORD* bytes,
                     const std::function<void()>& whileWaiting) {
    *bytes = 0;
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return false;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event.get();
    if (!ReadFile(pipe, buffer, kPipeBufferBytes, nullptr, &overlapped)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return false;
    }
    return FinishOverlapped(pipe, &overlapped, bytes, whileWaiting);
}

// Waits for the service to open the pipe. 0 when it did, or when a stop was requested meanwhile
// (the relay then stops the service); otherwise why it never will.
DWORD WaitForClient(TamberControl& control, HANDLE pipe, SC_HANDLE service) {
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return ERROR_SUCCESS;  // shows up as a failed first read
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event.get();
    if (!ConnectNamedPipe(pipe, &overlapped) && GetLastError() != ERROR_IO_PENDING) {
        // Connected before the wait began (and perhaps already gone again), or a failure that the
        // first read will meet.
        return ERROR_SUCCESS;
    }
    const DWORD start = GetTickCount();
    DWORD reason = ERROR_SUCCESS;
    for (;;) {
        if (WaitForSingleObject(event.get(), kWaitSliceMs) != WAIT_TIMEOUT) break;
        if (control.ShouldWeStop()) break;
        SERVICE_STATUS_PROCESS status = {};
        if (QueryStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED) {
            reason = status.dwWin32ExitCode != ERROR_SUCCESS ? status.dwWin32ExitCode
                                                             : ERROR_SERVICE_NOT_ACTIVE;
            break;
        }
        if (GetTickCount() - start > kConnectTimeoutMs) {
            reason = ERROR_SERVICE_REQUEST_TIMEOUT;
            break;
        }
    }
    // The overlapped record must outlive the operation: cancel it and wait for it to end. A
    // connection made at the last moment still counts.
    CancelIo(pipe);
    DWORD ignored = 0;
    if (GetOverlappedResult(pipe, &overlapped, &ignored, TRUE)) return ERROR_SUCCESS;
    return reason;
}

// The exit code a stopped service reported, or that the system gave it when its process ended
// without reporting; 0 for a service that is not stopped or whose status cannot be read.
DWORD StoppedServiceExitCode(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status = {};
    if (!QueryStatus(service, &status) || status.dwCurrentState != SERVICE_STOPPED)
        return ERROR_SUCCESS;
    return status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? status.dwServiceSpecificExitCode
                                                                  : status.dwWin32ExitCode;
}

// The process of a started service, held so that its end can be told apart from a stop.
UniqueHandle OpenServiceProcess(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status = {};
    if (!QueryStatus(service, &status) || status.dwProcessId == 0) return UniqueHandle();
    return UniqueHandle(
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, status.dwProcessId));
}

// Whether the service's process ended other than by its stop: a stopped service's process
// returns 0, one that died (an exit from deep in a library, a crash) does not.
bool ProcessDied(HANDLE process) {
    DWORD code = 0;
    return process != nullptr && WaitForSingleObject(process, kRemovalTimeoutMs) == WAIT_OBJECT_0 &&
           GetExitCodeProcess(process, &code) && code != 0;
}

void RemoveLeftoverService(SC_HANDLE manager) {
    UniqueServiceHandle leftover(
        OpenServiceW(manager, kToolName, SERVICE_QUERY_STATUS | SERVICE_STOP | DELETE), true);
    if (!leftover) return;
    StopServiceAndWait(leftover.get());
    leftover.reset();
    WaitForServiceRemoval(manager, kToolName, kRemovalTimeoutMs);
}

// Declared before the holder of a service it deletes, so that it runs after the holder has let
// go: the caller returns only once the service entry is really gone.
class AwaitServiceRemoval {
public:
    AwaitServiceRemoval(SC_HANDLE manager, const wchar_t* name) : manager_(manager), name_(name) {}
    AwaitServiceRemoval(const AwaitServiceRemoval&) = delete;
    AwaitServiceRemoval& operator=(const AwaitServiceRemoval&) = delete;
    ~AwaitServiceRemoval() {
        const DWORD error = GetLastError();
        WaitForServiceRemoval(manager_, name_, kRemovalTimeoutMs);
        SetLastError(error);
    }

private:
    SC_HANDLE manager_;
    const wchar_t* name_;
};

}  // namespace

UniqueHandle CreateRelayPipe(const wchar_t* name) {
    return UniqueHandle(CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                         kPipeBufferBytes, kPipeBufferBytes, 0, nullptr));
}

bool StartServiceAndWait(SC_HANDLE service, DWORD count, const wchar_t* const* arguments) {
    if (!StartServiceW(service, count, const_cast<const wchar_t**>(arguments))) return false;
    SERVICE_STATUS_PROCESS status = {};
    if (!QueryStatus(service, &status)) return false;
    DWORD since = GetTickCount();
    DWORD checkPoint = status.dwCheckPoint;
    while (status.dwCurrentState == SERVICE_START_PENDING) {
        Sleep(StartPollInterval(status.dwWaitHint));
        if (!QueryStatus(service, &status)) break;
        if (status.dwCheckPoint > checkPoint) {
            checkPoint = status.dwCheckPoint;
            since = GetTickCount();
        } else if (GetTickCount() - since > status.dwWaitHint) {
            break;
        }
    }
    return true;
}

bool WaitForServiceRemoval(SC_HANDLE manager, const wchar_t* name, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        UniqueServiceHandle service(OpenServiceW(manager, name, SERVICE_QUERY_STATUS));
        if (!service && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return true;
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(50);
    }
}

DWORD StopServiceAndWait(SC_HANDLE service) {
    const DWORD start = GetTickCount();
    SERVICE_STATUS_PROCESS status = {};
    if (!QueryStatus(service, &status)) return GetLastError();
    if (status.dwCurrentState == SERVICE_STOPPED) return ERROR_SUCCESS;
    while (status.dwCurrentState == SERVICE_STOP_PENDING) {
        Sleep(StopPollInterval(status.dwWaitHint));
        if (!QueryStatus(service, &status)) return GetLastError();
        if (status.dwCurrentState == SERVICE_STOPPED) return ERROR_SUCCESS;
        if (GetTickCount() - start > kStopTimeoutMs) return ERROR_TIMEOUT;
    }
    SERVICE_STATUS controlStatus = {};
    if (ControlService(service, SERVICE_CONTROL_STOP, &controlStatus)) {
        // The answer to the stop control may already be the final state.
        status.dwCurrentState = controlStatus.dwCurrentState;
        status.dwWaitHint = controlStatus.dwWaitHint;
    } else {
        // A service that ends by itself (its scan done, or a configuration error) can be on its
        // way out when the control arrives: the control then fails although the service is
        // stopping; its state tells.
        const DWORD error = GetLastError();
        if (error != ERROR_BROKEN_PIPE && error != ERROR_SERVICE_NOT_ACTIVE &&
            error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
            return error;
        }
        status.dwWaitHint = 0;
    }
    while (status.dwCurrentState != SERVICE_STOPPED) {
        Sleep(StopPollInterval(status.dwWaitHint));
        if (!QueryStatus(service, &status)) return GetLastError();
        if (status.dwCurrentState != SERVICE_STOPPED && GetTickCount() - start > kStopTimeoutMs) {
            return ERROR_TIMEOUT;
        }
    }
    return ERROR_SUCCESS;
}

namespace {

const wchar_t kStopFailed[] = L"Warning: failed to stop service";

// Stops the service; a failure is warned about and changes nothing else.
void StopAndWarn(TamberControl& control, SC_HANDLE service) {
    const DWORD stopped = StopServiceAndWait(service);
    if (stopped != ERROR_SUCCESS) control.ReportFailure(stopped, kStopFailed);
}

}  // namespace

RelayOutcome RelayServiceOutput(TamberControl& control, HANDLE pipe, bool debug, FILE* spinner,
                                const std::function<DWORD()>& stopService) {
    RelayOutcome outcome;
    size_t spinnerPosition = 0;
    const size_t restartLength = std::wcslen(kRestartLine);
    wchar_t buffer[kPipeBufferBytes / sizeof(wchar_t)];

    // The stop runs beside the relay: the service ends its scan only after writing its last
    // lines, which it cannot do while nobody reads the pipe.
    std::future<DWORD> pendingStop;
    auto finishStop = [&](DWORD result) {
        if (result == ERROR_SUCCESS) {
            outcome.serviceStopped = true;
        } else {
            control.ReportFailure(result, kStopFailed);
        }
    };

    for (;;) {
        // While the stop flag is set, the stop is passed on once for every message (and while a
        // message is awaited), until the service has stopped; an attempt still running is
        // awaited, not repeated.
        bool stopPassedOn = false;
        auto passOnStop = [&] {
            if (pendingStop.valid()) {
                if (pendingStop.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                    return;
                finishStop(pendingStop.get());
            }
            if (stopPassedOn || outcome.serviceStopped || !control.ShouldWeStop()) return;
            stopPassedOn = true;
            pendingStop = std::async(std::launch::async, stopService);
        };
        passOnStop();

        DWORD bytes = 0;
        if (!ReadPipeMessage(pipe, buffer, &bytes, passOnStop) || bytes == 0) break;
        const long length = long(bytes / sizeof(wchar_t)) - 1;
        if (length <= 0) continue;
        const TamberControl::printftarget target = buffer[0] == L'e' ? TamberControl::printf_error
                                                   : buffer[0] == L'o'
                                                       ? TamberControl::printf_output
                                                       : TamberControl::printf_log;
        const wchar_t* text = buffer + 1;

        if (text[0] == L'\t' && !debug) {
            // Progress is shown as a turning character, never logged or passed on.
            spinnerPosition = (spinnerPosition + 1) % (sizeof(kSpinner) / sizeof(kSpinner[0]));
            std::fputc(char(kSpinner[spinnerPosition]), spinner);
            std::fputc('\r', spinner);
            std::fflush(spinner);
        } else if (length == 1 && text[0] == L'\n') {
            control.Printf(target, L"\n");
        } else {
            control.Printf(target, L"%.*s", int(length), text);
            if (size_t(length) == restartLength &&
                std::wmemcmp(text, kRestartLine, restartLength) == 0) {
                outcome.restartRequired = true;
            }
        }
    }
    if (pendingStop.valid()) finishStop(pendingStop.get());
    return outcome;
}

}  // namespace veltrin

using namespace veltrin;

DWORD TamberControl::CreateScanService(DWORD count, const wchar_t* const* arguments) {
    UniqueHandle pipe = CreateRelayPipe(kScanPipeName);
    if (!pipe) {
        const DWORD error = GetLastError();
        if (error == ERROR_PIPE_BUSY) {
            Printf(printf_error, L"Error: an instance of this application is already running.\n");
            return error;
        }
        return ReportFailure(error, L"Error: failed to create named pipe");
    }

    UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return ReportFailure(GetLastError(), L"Error: failed to open service manager");

    RemoveLeftoverService(manager.get());
    const AwaitServiceRemoval removal(manager.get(), kToolName);

    // Quoted, so that a tool folder with spaces in its path cannot start another program.
    const std::wstring program = L"\"" + GetModuleFolder() + L"service.sys\"";
    UniqueServiceHandle service(
        CreateServiceW(manager.get(), kToolName, kToolName, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       program.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
        true);
    if (!service) return ReportFailure(GetLastError(), L"Error: failed to create service");

    if (!StartServiceAndWait(service.get(), count, arguments)) {
        const DWORD error = ReportFailure(GetLastError(), L"Error: failed to start service");
        // A service that started but could not be queried would otherwise run on, deleted.
        StopServiceAndWait(service.get());
        return error;
    }

    const UniqueHandle process = OpenServiceProcess(service.get());
    const DWORD connectError = WaitForClient(*this, pipe.get(), service.get());
    if (connectError != ERROR_SUCCESS) {
        ReportFailure(connectError, L"Error: the service did not connect to the pipe");
        StopAndWarn(*this, service.get());
        return connectError;
    }

    SC_HANDLE serviceHandle = service.get();
    const RelayOutcome outcome =
        RelayServiceOutput(*this, pipe.get(), output.Debug(), stderr,
                           [serviceHandle] { return StopServiceAndWait(serviceHandle); });

    // The service does not end by itself once its scan is done: the stop brings its process down.
    if (!outcome.serviceStopped) StopAndWarn(*this, service.get());
    // A service whose scan broke off (its scan thread or its process ended) has closed the pipe
    // as a finished one does; only its exit code, or its process's, tells the two apart.
    DWORD ended = StoppedServiceExitCode(service.get());
    if (ended == ERROR_SUCCESS && ProcessDied(process.get())) ended = ERROR_PROCESS_ABORTED;
    if (ended != ERROR_SUCCESS) {
        return ReportFailure(ended, L"Error: the scan service ended before its scan was done");
    }
    return outcome.restartRequired ? ERROR_SUCCESS_REBOOT_REQUIRED : ERROR_SUCCESS;
}
