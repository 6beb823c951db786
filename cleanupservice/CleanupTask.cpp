#include "CleanupTask.h"

#include "BootTasksControl.h"
#include "CleanupLog.h"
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
// The status of a task that raised a standard exception (ERROR_PATH_NOT_FOUND as a number).
constexpr std::int32_t kTaskException = 3;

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

// For the delete commands a key or value that is not there is already gone.
LONG AbsentCountsAsDone(LONG result) {
    return result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS
                                                                            : result;
}

// A subkey that names a whole hive: the root itself, or under HKEY_USERS a user's hive.
bool NamesAWholeHive(HKEY root, const std::wstring& subkey) {
    const size_t first = subkey.find_first_not_of(L"\\/");
    if (first == std::wstring::npos) return true;
    if (root != HKEY_USERS) return false;
    const size_t afterSid = subkey.find_first_of(L"\\/", first);
    return afterSid == std::wstring::npos ||
           subkey.find_first_not_of(L"\\/", afterSid) == std::wstring::npos;
}

LONG DeleteKeyTask(const ParsedRegistryPath& path) {
    // Deleting a whole hive is never a clean-up step; a task that asks for it is refused.
    if (NamesAWholeHive(path.root, path.subkey)) return ERROR_INVALID_PARAMETER;
    return AbsentCountsAsDone(DeleteRegistryKeyTree(path.root, path.subkey));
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
    CleanupLog& log = CleanupLog::Instance();
    log.Write(command.logPrefix).Write(task.GetLocation()).Write(L"'");
    const std::int32_t result = RunRegistryTask(task, hives);
    if (result == 0) {
        log.Write(L" [SUCCESS]\r\n");
    } else {
        log.Write(L" [FAILURE] ").Write(result).Write(L" \r\n");
    }
    if (switchedOff) redirection.revert(false);
    return result;
}

}  // namespace

std::int32_t RunRegistryTask(const BootTaskComponent& task, UserHiveLoader& hives) {
    const std::wstring command = task.GetCommand();
    try {
        if (command == kCommandSetKeyValueString && task.GetParameters().size() != 3) {
            return kWrongParameterCount;
        }
        const ParsedRegistryPath path = ParseRegistryPath(task.GetLocation());
        hives.load(path.root, path.subkey);
        LONG result = ERROR_INVALID_FUNCTION;
        if (command == kCommandDeleteKey) {
            result = DeleteKeyTask(path);
        } else if (command == kCommandDeleteKeyValue) {
            result = DeleteValueTask(path);
        } else if (command == kCommandSetKeyValueString) {
            result = SetValueTask(path, task.GetParameters()[2]);
        }
        return static_cast<std::int32_t>(result);
    } catch (const std::exception&) {
        return kTaskException;
    }
}

CCleanupTask::CCleanupTask(std::wstring storePath) : storePath_(std::move(storePath)) {}

CCleanupTask::~CCleanupTask() = default;

bool CCleanupTask::ProcessServiceTasks() {
    CleanupLog& log = CleanupLog::Instance();
    log.Write(L"\r\nStart processing service tasks\r\n");
    EnableServicePrivileges();
    // Declared before the controller so that it goes after it: the hives are unloaded last.
    UserHiveLoader hives;
    {
        ReadWriteBootTasks<FileTaskStore> control{FileTaskStore(storePath_)};
        const BootTaskList work = control.GetTasks();
        BootTaskList own = work;
        control.SetTasks(own);
        for (BootTaskComponent task : work) {
            if (task.GetStatus() == 0) {
                log.Write(L"Skip task '")
                    .Write(task.GetId())
                    .Write(L"' as already successfully processed\r\n");
                continue;
            }
            const ServiceCommand* command = FindServiceCommand(task.GetCommand());
            if (command == nullptr) continue;
            task.SetStatus(RunAndLog(task, *command, hives));
            control.GetPersistence().UpdateBootTaskComponent(control.Tasks(), task);
        }
        control.SaveTasks(false);
        log.Write(L"Finished processing tasks\r\n");
    }
    return true;
}

}  // namespace veltrin
