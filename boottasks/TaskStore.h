// The task store: the boot tasks as they cross a restart. The main store is a file (normally the
// one GetTaskStorePath names); a second store in the registry holds a copy of the
// "DriverDeleteDriverKey" tasks. Both hold each task as its serialised block
// (TaskSerialization.h), scrambled by the store's scrambler.
//
// Users work through the persistence classes (BTCFileBinaryPersistence,
// BTCRegistryBinaryPersistence) or, for another file in the same format, the task file functions.
// The persistence objects take no locks: BootTasksControl serialises saves between processes.
#pragma once

#include "BTCEncrypt.h"
#include "BootConfig.h"
#include "BootTaskComponent.h"
#include "SystemUtil.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace veltrin {

// At most this many records are written to the file, and value numbers stay below it.
inline constexpr int kMaxStoredTasks = 100000;
// At most this many driver tasks are copied into the registry store.
inline constexpr int kMaxRegistryTasks = 64;
// Under HKEY_LOCAL_MACHINE; one REG_BINARY value per stored task, named by its id.
inline constexpr wchar_t kRegistryTaskStoreKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\PXRService\\Configuration\\Parameters";

// Grants the LOCAL SERVICE account access to a new store. Replaceable so that tests can make the
// grant fail, which Windows does not do on demand.
using GrantAccessFunction = bool (*)(SE_OBJECT_TYPE type, HANDLE handle, PSID sid);

// Appends the tasks of a store file to the list, with the ids "0", "1", ... in file order. Returns
// the HRESULT of a file that cannot be opened (0x80070002 when missing) or a read that fails; the
// tasks read before a failure stay in the list. A truncated last record, also one whose length
// exceeds the rest of the file, ends the load with success. `readTo`, when given, receives the
// offset just past the last whole record: the file size when the store was read to its end.
HRESULT LoadTaskFile(const std::wstring& path, BTCEncrypt& encrypt, BootTaskList& list,
                     std::uint64_t* readTo = nullptr);

// For SaveTaskFile: no bytes of the previous file are kept.
inline constexpr std::uint64_t kKeepNothing = ~std::uint64_t{0};

// Replaces the store file by the tasks of the list, followed, when keepFrom is given, by the bytes
// of the previous file from that offset on (what a load could not read stays as it was). The new
// content is written beside the file and replaces it only when complete, so a failure leaves the
// previous store as it was. Returns the HRESULT of a failed create, read, write or replace; throws
// "TaskData::Save - Unable to set local_service permissions" when the grant fails (Windows XP and
// later), "SaveComponents - Too many tasks to save" for a list longer than kMaxStoredTasks, and
// the serialisation errors of SerializeTask.
HRESULT SaveTaskFile(const std::wstring& path, BTCEncrypt& encrypt, const BootTaskList& list,
                     GrantAccessFunction grant = GrantFullAccess,
                     std::uint64_t keepFrom = kKeepNothing);

// The save of a writer that read the store earlier: the store is read again, the writer's changes
// are merged in (MergeTaskChanges: `ours` against `base`, what the writer read) and the result is
// written, followed by whatever the new read could not reach. A store that exists but cannot be
// opened is not written (its HRESULT is returned); a missing one is created. To be called under
// the save mutex, so that no other writer comes between the read and the write.
HRESULT SaveMergedTaskFile(const std::wstring& path, BTCEncrypt& encrypt, const BootTaskList& ours,
                           const BootTaskList& base, GrantAccessFunction grant);

// Deletes the store file; a missing file is success.
HRESULT DeleteTaskFile(const std::wstring& path);

// True if the key has a value of that name; throws "TaskList - Error querying registry (%d)".
bool TaskList(HKEY key, const wchar_t* valueName);

template <class Encrypt>
class BTCPersistenceBase {
public:
    void SetGrantAccess(GrantAccessFunction grant) { grant_ = grant; }

protected:
    Encrypt encrypt_;
    GrantAccessFunction grant_ = GrantFullAccess;
};

template <class Encrypt>
class BTCFileBinaryPersistence : public BTCPersistenceBase<Encrypt> {
public:
    // The task store file of GetTaskStorePath.
    BTCFileBinaryPersistence() = default;
    // Another file in the same format (a boot-time program reads the path it was given).
    explicit BTCFileBinaryPersistence(std::wstring path) : path_(std::move(path)) {}

    virtual HRESULT LoadComponents(BootTaskList& list) {
        return LoadTaskFile(Path(), this->encrypt_, list);
    }
    virtual HRESULT SaveComponents(const BootTaskList& list) {
        return SaveTaskFile(Path(), this->encrypt_, list, this->grant_);
    }
    virtual HRESULT DeleteComponents() { return DeleteTaskFile(Path()); }
    // The controller's save: this writer's changes merged into the store as it is now.
    HRESULT SaveMerged(const BootTaskList& ours, const BootTaskList& base) {
        return SaveMergedTaskFile(Path(), this->encrypt_, ours, base, this->grant_);
    }
    // Assigns the task to the first entry of the list with the same id (without regard to case);
    // E_UNEXPECTED when there is none. The file is not touched: the caller saves the list.
    virtual HRESULT UpdateBootTaskComponent(BootTaskList& list, const BootTaskComponent& task);

private:
    std::wstring Path() const { return path_.empty() ? std::wstring(GetTaskStorePath()) : path_; }

    std::wstring path_;
};

// Non-template parts of the registry store.
HRESULT LoadRegistryTasks(BTCEncrypt& encrypt, BootTaskList& list);
HRESULT SaveRegistryTasks(BTCEncrypt& encrypt, const BootTaskList& list, GrantAccessFunction grant);
HRESULT DeleteRegistryTasks();
HRESULT UpdateRegistryTask(BTCEncrypt& encrypt, const BootTaskComponent& task);
HRESULT UpdateTaskInList(BootTaskList& list, const BootTaskComponent& task);

template <class Encrypt>
HRESULT BTCFileBinaryPersistence<Encrypt>::UpdateBootTaskComponent(BootTaskList& list,
                                                                   const BootTaskComponent& task) {
    return UpdateTaskInList(list, task);
}

template <class Encrypt>
class BTCRegistryBinaryPersistence : public BTCPersistenceBase<Encrypt> {
public:
    // Appends one task per value of the registry store, its value name as id; a missing key gives
    // no tasks. Throws the RegistryBinary Query messages for a value that is not non-empty binary.
    virtual HRESULT LoadComponents(BootTaskList& list) {
        return LoadRegistryTasks(this->encrypt_, list);
    }
    // Rebuilds the store from the "DriverDeleteDriverKey" tasks of the list, each under its
    // position in the list. Throws "SaveComponents - Too many tasks to record in the registry"
    // past 64 such tasks, and the key creation and grant messages.
    virtual HRESULT SaveComponents(const BootTaskList& list) {
        return SaveRegistryTasks(this->encrypt_, list, this->grant_);
    }
    virtual HRESULT DeleteComponents() { return DeleteRegistryTasks(); }
    // The controller's save. The registry store is a copy of the task file's driver tasks, rebuilt
    // from the list it is given (the file as it was just saved), so there is nothing to merge.
    HRESULT SaveMerged(const BootTaskList& ours, const BootTaskList&) {
        return SaveComponents(ours);
    }
    // Writes the task into the value named by its id; the list is not used.
    virtual HRESULT UpdateBootTaskComponent(BootTaskList&, const BootTaskComponent& task) {
        return UpdateRegistryTask(this->encrypt_, task);
    }
};

using FileTaskStore = BTCFileBinaryPersistence<BTCXOREncrypt>;
using RegistryTaskStore = BTCRegistryBinaryPersistence<BTCXOREncrypt>;

}  // namespace veltrin
