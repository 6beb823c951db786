#include "CleanupTask.h"

#include "BootTasksControl.h"
#include "CleanupLog.h"
#include "StringConvert.h"
#include "SystemInfo.h"
#include "SystemUtil.h"
#include "Privileges.h"
#include "RegistryDelete.h"
#include "RegistryValues.h"
#include "ScopedHandles.h"
#include "TaskStore.h"
#include "UserHiveLoader.h"
#include "Wow64FsRedirectionGuard.h"

#include <exception>

namespace veltrin {

namespace {

// The status of a "SetKeyValueString" whose parameters are not key, value name and text.
constexpr std::int32_t kWrongParameterCount = 1;
// The status of a location without a supported root: not 3 (ERROR_PATH_NOT_FOUND), which the
// report counts as success, since nothing was done.
constexpr std::int32_t kUnparsableLocation = ERROR_BAD_PATHNAME;
// The status of a task that raised any other standard exception (memory ran out).
constexpr std::int32_t kTaskException = ERROR_NOT_ENOUGH_MEMORY;
// Between two tries of a store that is there but cannot be opened or read.
constexpr DWORD kStoreRetryInterval = 500;

struct ServiceCommand {
    const wchar_t* name;
    const wchar_t* logPrefix;
};
const ServiceCommand kServiceCommands[] = {
    {kCommandDeleteKey, L"Delete key '"},
    {kCommandDeleteKeyValue, L"Delete key value '"},
    {kCommandSetKeyValueString, L"Modify key value '"},
};

const ServiceCommand* FindServiceCommand(const std::wstring& command) {
    for (const ServiceCommand& known : kServiceCommands) {
        if (command == known.name) return &known;
    }
    return nullptr;
}

// For the value commands a key or value that is not there is already gone.
LONG AbsentCountsAsDone(LONG result) {
    return result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS
                                                                            : result;
}

bool IsMissingFile(HRESULT result) {
    return result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ||
           result == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
}

// The subkey as the registry reads it. The registry takes only the backslash as separator; a
// location written with forward slashes ("HKLM/SOFTWARE/X") means them as separators throughout.
std::wstring RegistrySubkey(const std::wstring& location, std::wstring subkey) {
    const size_t separator = location.size() - subkey.size() - 1;
    if (location[separator] == L'/') {
        for (wchar_t& ch : subkey) {
            if (ch == L'/') ch = L'\\';
        }
    }
    return subkey;
}

// Success only when the named key is gone: a key that was not there counts, a child that could
// not go does not.
LONG DeleteKeyTask(const ParsedRegistryPath& path) {
    bool keyMissing = false;
    const LONG result = DeleteRegistryKeyTree(path.root, path.subkey, &keyMissing);
    return keyMissing ? ERROR_SUCCESS : result;
}

LONG DeleteValueTask(const ParsedRegistryPath& path) {
    const KeyAndValueName split = SplitKeyAndValueName(path.subkey);
    UniqueRegKey key;
    LONG result = OpenKeyWithBackupRights(path.root, split.key, KEY_WRITE, key.put());
    if (result == ERROR_SUCCESS) result = RegDeleteValueW(key.get(), split.valueName.c_str());
    return AbsentCountsAsDone(result);
}

LONG SetValueTask(const ParsedRegistryPath& path, const std::wstring& text) {
    const KeyAndValueName split = SplitKeyAndValueName(path.subkey);
    UniqueRegKey key;
    LONG result = OpenKeyWithBackupRights(path.root, split.key, KEY_WRITE, key.put());
    if (result != ERROR_SUCCESS) return result;
    return WriteString(key.get(), split.valueName.c_str(), text);
}

// Makes the service able to open, take over and delete keys it has no rights on, and to mount
// user hives.
void EnableServicePrivileges() {
    for (const wchar_t* privilege :
         {L"SeBackupPrivilege", L"SeRestorePrivilege", L"SeTakeOwnershipPrivilege"}) {
        SetProcessPrivilege(privilege, true);
    }
}

// Runs one task of a service command, logs it and returns its new status.
std::int32_t RunAndLog(const BootTaskComponent& task, const ServiceCommand& command,
                       UserHiveLoader& hives) {
    Wow64FsRedirectionGuard redirection;
    const bool switchedOff = Wow64FsRedirectionGuard::CanSwitchOff();
    if (switchedOff) redirection.disable();
    const std::int32_t result = RunRegistryTask(task, hives);
    // One write per line.
    std::wstring line = command.logPrefix + task.GetLocation() + L"'";
    line += result == 0 ? L" [SUCCESS]\r\n" : L" [FAILURE] " + IntToText(result) + L" \r\n";
    CleanupLog::Instance().Write(line);
    if (switchedOff) redirection.revert(false);
    return result;
}

// A store that is there but cannot be opened or read (another program holds it) is tried again
// for the given time. S_OK with the tasks, also none for a missing store; otherwise the error of
// the last try.
template <class Controller>
HRESULT ReadStore(Controller& control, BootTaskList& tasks, DWORD retryMilliseconds) {
    for (DWORD waited = 0;; waited += kStoreRetryInterval) {
        tasks.clear();
        const HRESULT read = control.ReadTasks(tasks);
        if (SUCCEEDED(read) || IsMissingFile(read)) return S_OK;
        if (waited >= retryMilliseconds) return read;
        Sleep(kStoreRetryInterval);
    }
}

template <class Controller>
HRESULT SaveStore(Controller& control, DWORD retryMilliseconds) {
    for (DWORD waited = 0;; waited += kStoreRetryInterval) {
        const HRESULT saved = control.SaveTasks(false);
        if (SUCCEEDED(saved) || waited >= retryMilliseconds) return saved;
        Sleep(kStoreRetryInterval);
    }
}

bool AnyPending(const BootTaskList& tasks) {
    for (const BootTaskComponent& task : tasks) {
        if (task.GetStatus() == kTaskPending) return true;
    }
    return false;
}

// "Cannot read the task store (32: The process cannot access the file ...)".
void LogStoreFailure(const wchar_t* what, HRESULT result) {
    const DWORD code = HRESULT_FACILITY(result) == FACILITY_WIN32 ? HRESULT_CODE(result)
                                                                  : static_cast<DWORD>(result);
    std::wstring text = ErrorText(code);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
    CleanupLog::Instance().Write(std::wstring(what) + L" (" + text + L")\r\n");
}

}  // namespace

std::int32_t RunRegistryTask(const BootTaskComponent& task, UserHiveLoader& hives) {
    const std::wstring command = task.GetCommand();
    const std::wstring location = task.GetLocation();
    const BootTaskParameters parameters = task.GetParameters();
    try {
        if (command == kCommandSetKeyValueString && parameters.size() != 3) {
            return kWrongParameterCount;
        }
        // The registry would take the name only up to the NUL: another key than the task names.
        if (HasEmbeddedNul(task)) return ERROR_INVALID_PARAMETER;
        ParsedRegistryPath path;
        try {
            path = ParseRegistryPath(location);
        } catch (const std::exception&) {
            return kUnparsableLocation;
        }
        path.subkey = RegistrySubkey(location, path.subkey);
        if (command == kCommandDeleteKey && IsProtectedRegistryKey(location)) {
            return ERROR_ACCESS_DENIED;
        }
        const LONG reachable = hives.load(path.root, path.subkey);
        if (reachable != ERROR_SUCCESS) return reachable;
        LONG result = ERROR_INVALID_FUNCTION;
        if (command == kCommandDeleteKey) {
            result = DeleteKeyTask(path);
        } else if (command == kCommandDeleteKeyValue) {
            result = DeleteValueTask(path);
        } else if (command == kCommandSetKeyValueString) {
            result = SetValueTask(path, parameters[2]);
        }
        return static_cast<std::int32_t>(result);
    } catch (const std::exception&) {
        return kTaskException;
    }
}

CCleanupTask::CCleanupTask(std::wstring storePath, DWORD storeRetryMilliseconds)
    : storePath_(std::move(storePath)), storeRetryMilliseconds_(storeRetryMilliseconds) {}

CCleanupTask::~CCleanupTask() = default;

bool CCleanupTask::ProcessServiceTasks() {
    CleanupLog& log = CleanupLog::Instance();
    log.Write(L"\r\nStart processing service tasks\r\n");
    EnableServicePrivileges();
    bool complete = false;
    // Declared before the controller so that it goes after it: the hives are unloaded last.
    UserHiveLoader hives;
    {
        ReadWriteBootTasks<FileTaskStore> control{FileTaskStore(storePath_)};
        BootTaskList work;
        const HRESULT read = ReadStore(control, work, storeRetryMilliseconds_);
        if (FAILED(read)) {
            LogStoreFailure(L"Cannot read the task store", read);
        } else {
            BootTaskList own = work;
            control.SetTasks(own);
            for (size_t index = 0; index < work.size(); ++index) {
                BootTaskComponent& task = work[index];
                if (task.GetStatus() == 0) {
                    log.Write(L"Skip task '" + task.GetId() +
                              L"' as already successfully processed\r\n");
                    continue;
                }
                const ServiceCommand* command = FindServiceCommand(task.GetCommand());
                if (command == nullptr) continue;
                task.SetStatus(RunAndLog(task, *command, hives));
                control.GetPersistence().UpdateBootTaskComponent(control.Tasks(), task);
            }
            const HRESULT saved = SaveStore(control, storeRetryMilliseconds_);
            if (FAILED(saved)) {
                LogStoreFailure(L"Cannot write the task store", saved);
            } else {
                // The store as it is now: another writer may have added tasks meanwhile.
                BootTaskList stored;
                complete = SUCCEEDED(ReadStore(control, stored, storeRetryMilliseconds_)) &&
                           !AnyPending(stored);
            }
        }
        log.Write(L"Finished processing tasks\r\n");
    }
    return complete;
}

}  // namespace veltrin
