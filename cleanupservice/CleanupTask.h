// The registry tasks after a restart: the clean-up service reads the task store, carries out its
// "DeleteKey", "DeleteKeyValue" and "SetKeyValueString" tasks, logs each, and writes their
// statuses back under the save mutex into the store as it is then, so that statuses written
// meanwhile by the boot-time program or any other writer stay. The file and driver tasks belong
// to the boot-time components and are left exactly as stored.
//
// Statuses written: 0 success (for the two delete commands also when the key or value was not
// there); 1 a "SetKeyValueString" without exactly three parameters; 3 a standard exception (for
// instance a location without a supported root prefix); 87 a "DeleteKey" of a whole hive;
// otherwise the Win32 code of the failing registry call.
#pragma once

#include "BootTaskComponent.h"

#include <cstdint>
#include <string>

namespace veltrin {

class UserHiveLoader;

// Carries out one registry task (the hive of a user's location mounted through the loader) and
// returns the status to store. Tasks of other commands give ERROR_INVALID_FUNCTION.
std::int32_t RunRegistryTask(const BootTaskComponent& task, UserHiveLoader& hives);

class CCleanupTask {
public:
    // Works on the task store of this computer, or on another file in the same format.
    explicit CCleanupTask(std::wstring storePath = std::wstring());
    virtual ~CCleanupTask();

    // One run over the store, logged to CleanupLog. Always true; exceptions of the save mutex and
    // of the save leave it (the host then stops without its clean-up steps).
    bool ProcessServiceTasks();

private:
    std::wstring storePath_;
};

}  // namespace veltrin
