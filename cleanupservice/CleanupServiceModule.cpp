#include "CleanupServiceModule.h"

#include "BootComponents.h"
#include "BootConfig.h"
#include "CleanupLog.h"
#include "CleanupTask.h"
#include "RegistryValues.h"
#include "ScopedHandles.h"
#include "TaskStore.h"

#include <cwchar>
#include <vector>

namespace veltrin {

namespace {

// Characters of the "LogFileName" read buffer, terminator included.
constexpr DWORD kLogPathCapacity = 1023;

// The dispatcher keeps the name it is given for as long as the service runs.
wchar_t g_dispatchedName[1024];

// The full form of a path (steps up and forward slashes resolved), for comparing two names of
// one file; empty when it has none.
std::wstring FullPath(const std::wstring& path) {
    std::vector<wchar_t> buffer(32768);
    const DWORD length =
        GetFullPathNameW(path.c_str(), DWORD(buffer.size()), buffer.data(), nullptr);
    if (length == 0 || length >= buffer.size()) return std::wstring();
    return std::wstring(buffer.data(), length);
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
    return !a.empty() && CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()),
                                              TRUE) == CSTR_EQUAL;
}

// The store or the file its saves are written to first: a log there would make the store
// unreadable, or overwrite it with the log.
bool IsTaskStoreFile(const std::wstring& path) {
    const std::wstring full = FullPath(path);
    const std::wstring store = FullPath(GetTaskStorePath());
    return SamePath(full, store) || SamePath(full, store + L".new");
}

std::wstring ConfiguredLogPath() {
    UniqueRegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBootConfigurationKey, 0, KEY_READ | KEY_WRITE,
                      key.put()) != ERROR_SUCCESS) {
        return kDefaultCleanupLogPath;
    }
    std::wstring path;
    const LONG read =
        ReadString(key.get(), L"LogFileName",
                   {StringType::literal, kLogPathCapacity * sizeof(wchar_t), true}, path);
    if (read == ERROR_NO_DATA) return std::wstring();
    return read == ERROR_SUCCESS ? path : kDefaultCleanupLogPath;
}

}  // namespace

std::wstring CleanupLogPath() {
    const std::wstring path = ConfiguredLogPath();
    return IsTaskStoreFile(path) ? kDefaultCleanupLogPath : path;
}

void RunCleanupWork() {
    CleanupLog& log = CleanupLog::Instance();
    try {
        CCleanupTask task;
        if (!task.ProcessServiceTasks()) {
            // What is still pending needs the boot-time program and this service at the next
            // start; the store keeps the tasks.
            log.Write(kWorkRemains);
            return;
        }
        const DWORD uninstalled = UninstallBTComponents();
        if (uninstalled != ERROR_SUCCESS && uninstalled != ERROR_FILE_NOT_FOUND) {
            log.Write(kFailedToUninstall);
        }
        if (FAILED(RemoveCleanupService())) log.Write(kFailedToRemoveService);
    } catch (...) {
        // Left installed, the service tries again at the next start of Windows.
    }
}

CleanupServiceModule& CleanupServiceModule::Instance() {
    static CleanupServiceModule module;
    return module;
}

CleanupServiceModule::CleanupServiceModule() : serviceName_(kCleanupServiceName) {}

BOOL CleanupServiceModule::RunDispatcher() {
    wcsncpy(g_dispatchedName, serviceName_, ARRAYSIZE(g_dispatchedName) - 1);
    SERVICE_TABLE_ENTRYW table[] = {{g_dispatchedName, &CleanupServiceModule::ServiceMain},
                                    {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table);
}

void CleanupServiceModule::ReportState(DWORD state) {
    status_.dwCurrentState = state;
    status_.dwWin32ExitCode = ERROR_SUCCESS;
    SetServiceStatus(statusHandle_, &status_);
}

void WINAPI CleanupServiceModule::ServiceMain(DWORD, LPWSTR*) {
    CleanupServiceModule& module = Instance();
    module.status_ = {};
    module.status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    module.status_.dwCurrentState = SERVICE_START_PENDING;
    module.statusHandle_ = RegisterServiceCtrlHandlerW(module.serviceName_, ControlHandler);
    if (module.statusHandle_ == nullptr) return;
    module.ReportState(SERVICE_RUNNING);
    RunCleanupWork();
    module.ReportState(SERVICE_STOPPED);
}

// No control is accepted: the work runs to its end whatever is asked.
void WINAPI CleanupServiceModule::ControlHandler(DWORD) {}

int RunCleanupServiceProgram() {
    CleanupLog& log = CleanupLog::Instance();
    log.Open(CleanupLogPath());
    CleanupServiceModule::Instance().RunDispatcher();
    return 0;
}

}  // namespace veltrin
