// The registry tasks after a restart: the clean-up service reads the task store, carries out its
// "DeleteKey", "DeleteKeyValue" and "SetKeyValueString" tasks, logs each, and writes their
// statuses back under the save mutex into the store as it is then, so that statuses written
// meanwhile by the boot-time program or any other writer stay. The file and driver tasks belong
// to the boot-time components and are left exactly as stored.
//
// Statuses written: 0 success (for the two delete commands also when the key or value was not
// there, but never when a key below a "DeleteKey" stayed); 1 a "SetKeyValueString" without
// exactly three parameters; 87 a location or parameter holding U+0000 (nothing is touched); 161
// a location without a supported root prefix; 5 a "DeleteKey" of a protected key
// (IsProtectedRegistryKey); the error of a user's hive that cannot be mounted (UserHiveLoader); 8
// any other standard exception; otherwise the Win32 code of the failing registry call.
//
// A store that is there but cannot be opened or read (another program holds it) is tried again
// for 30 seconds, then logged as "Cannot read the task store (<code>: <text>)" and left as it is;
// a save is tried again the same way.
#pragma once

#include "BootTaskComponent.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace veltrin {

class UserHiveLoader;

// Carries out one registry task (the hive of a user's location mounted through the loader) and
// returns the status to store. Tasks of other commands give ERROR_INVALID_FUNCTION.
std::int32_t RunRegistryTask(const BootTaskComponent& task, UserHiveLoader& hives);

class CCleanupTask {
public:
    static constexpr DWORD kStoreRetryMilliseconds = 30000;

    // Works on the task store of this computer, or on another file in the same format.
    explicit CCleanupTask(std::wstring storePath = std::wstring(),
                          DWORD storeRetryMilliseconds = kStoreRetryMilliseconds);
    virtual ~CCleanupTask();

    // One run over the store, logged to CleanupLog. True when the work of the restart is complete:
    // the store was read and saved and holds no pending task (of any command) any more; false
    // when it could not be read or written or a task is still pending, so that the boot
    // components and the service stay for the next start. Exceptions of the save mutex and of the
    // save leave it (the host then stops without its clean-up steps).
    bool ProcessServiceTasks();

private:
    std::wstring storePath_;
    DWORD storeRetryMilliseconds_;
};

}  // namespace veltrin
