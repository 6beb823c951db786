// The host of the clean-up service PXRCleanupService: run once by the service control manager
// after a restart, it carries out the registry tasks, removes the boot-time components through
// the install helper, deletes its own service entry and stops. It accepts no control: stop,
// pause and shutdown requests do not cut the work short. Started any other way it does nothing.
#pragma once

#include <windows.h>

#include <string>

namespace veltrin {

inline constexpr wchar_t kDefaultCleanupLogPath[] = L"c:\\VeltrinBootTasks.txt";
inline constexpr wchar_t kFailedToUninstall[] = L"Failed to uninstall boot task components\r\n";
inline constexpr wchar_t kFailedToRemoveService[] = L"Failed to remove service\r\n";
inline constexpr wchar_t kWorkRemains[] =
    L"Tasks are still pending: the boot task components and the service stay for the next "
    L"start\r\n";

// The log path from "LogFileName" of the boot configuration key (kBootConfigurationKey): REG_SZ or
// REG_EXPAND_SZ (taken literally, never expanded), shorter than 1023 characters, an even size and
// either empty or ending in its terminator. Anything else gives the default path, and so does a
// path that names the task store (or the file a save writes first): the log never goes into it.
std::wstring CleanupLogPath();

// The service's work after it reported that it runs: the registry tasks, then, once no task of
// any command is pending any more and the store could be read and written, the uninstall of the
// boot components and the removal of the service entry, each failure logged. While work remains
// both stay (kWorkRemains is logged) and the service runs again at the next start; so it does
// after an exception in any step.
void RunCleanupWork();

class CleanupServiceModule {
public:
    // One per process, made on first use.
    static CleanupServiceModule& Instance();

    CleanupServiceModule(const CleanupServiceModule&) = delete;
    CleanupServiceModule& operator=(const CleanupServiceModule&) = delete;

    const wchar_t* ServiceName() const { return serviceName_; }

    // Hands the process to the service control manager; returns when the service has stopped, or
    // at once when the program was not started as a service.
    BOOL RunDispatcher();

private:
    CleanupServiceModule();

    static void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
    static void WINAPI ControlHandler(DWORD control);
    void ReportState(DWORD state);

    const wchar_t* serviceName_;
    SERVICE_STATUS status_ = {};
    SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
};

// The program: the log opened, then the dispatcher. Always 0.
int RunCleanupServiceProgram();

}  // namespace veltrin
