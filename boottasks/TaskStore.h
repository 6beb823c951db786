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
#include "StringBlock.h"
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

// What a load of the store file could not turn into tasks. Neither is ever lost by a save:
// - records that hold no task (fewer than four items, or a threat name, location or command that
//   decodes to nothing), each kept whole (length field and block) as the file holds it;
// - everything past the last whole record (a damaged length or a cut-off record), from readTo on.
struct UnreadTaskRecords {
    std::vector<ByteVector> records;
    std::uint64_t readTo = 0;
    bool tailLeft = false;  // there are bytes past readTo
};

// Appends the tasks of a store file to the list, with the ids "0", "1", ... in file order (a
// record that holds no task takes no id). Returns the HRESULT of a file that cannot be opened
// (0x80070002 when missing) or a read that fails; the tasks read before a failure stay in the
// list. A truncated last record, also one whose length exceeds the rest of the file, ends the load
// with success. `unread`, when given, receives what the load could not turn into tasks.
HRESULT LoadTaskFile(const std::wstring& path, BTCEncrypt& encrypt, BootTaskList& list,
                     UnreadTaskRecords* unread = nullptr);

// Replaces the store file by the tasks of the list, followed, when `keep` is given, by its records
// and by the bytes of the previous file from its readTo on (what a load could not read stays as it
// was). The new content is written beside the file and replaces it only when complete, so a
// failure leaves the previous store as it was. Returns the HRESULT of a failed create, read, write
// or replace; throws "TaskData::Save - Unable to set local_service permissions" when the grant
// fails (Windows XP and later), "SaveComponents - Too many tasks to save" for more records than
// kMaxStoredTasks, and the serialisation errors of SerializeTask.
[[nodiscard]] HRESULT SaveTaskFile(const std::wstring& path, BTCEncrypt& encrypt,
                                   const BootTaskList& list,
                                   GrantAccessFunction grant = GrantFullAccess,
                                   const UnreadTaskRecords* keep = nullptr);

// The save of a writer that read the store earlier: the store is read again, the writer's changes
// are merged in (MergeTaskChanges: `ours` against `base`, what the writer read) and the result is
// written, followed by whatever the new read could not turn into tasks. A store that exists but
// cannot be opened is not written (its HRESULT is returned); a missing one is created, unless the
// merge leaves nothing to store: then no file is made (a store reset meanwhile stays reset). To be
// called under the save mutex, so that no other writer comes between the read and the write.
[[nodiscard]] HRESULT SaveMergedTaskFile(const std::wstring& path, BTCEncrypt& encrypt,
                                         const BootTaskList& ours, const BootTaskList& base,
                                         GrantAccessFunction grant);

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
        unread_ = UnreadTaskRecords();
        return LoadTaskFile(Path(), this->encrypt_, list, &unread_);
    }
    virtual HRESULT SaveComponents(const BootTaskList& list) {
        return SaveTaskFile(Path(), this->encrypt_, list, this->grant_);
    }
    virtual HRESULT DeleteComponents() { return DeleteTaskFile(Path()); }
    // The controller's save: this writer's changes merged into the store as it is now.
    [[nodiscard]] HRESULT SaveMerged(const BootTaskList& ours, const BootTaskList& base) {
        return SaveMergedTaskFile(Path(), this->encrypt_, ours, base, this->grant_);
    }
    // Assigns the task to the first entry of the list with the same id (without regard to case);
    // E_UNEXPECTED when there is none. The file is not touched: the caller saves the list.
    virtual HRESULT UpdateBootTaskComponent(BootTaskList& list, const BootTaskComponent& task);

    // Of the last LoadComponents: the records that held no task. They stay in the store, and no
    // one can tell what they were to do, so a report counts them as not carried out.
    std::size_t UndecodableRecords() const { return unread_.records.size(); }
    // Of the last LoadComponents: bytes past the last whole record (a damaged length or a cut-off
    // record) were left unread; they stay in the store as they are.
    bool HasUnreadTail() const { return unread_.tailLeft; }

private:
    std::wstring Path() const { return path_.empty() ? std::wstring(GetTaskStorePath()) : path_; }

    std::wstring path_;
    UnreadTaskRecords unread_;
};

// Non-template parts of the registry store.
[[nodiscard]] HRESULT LoadRegistryTasks(BTCEncrypt& encrypt, BootTaskList& list);
[[nodiscard]] HRESULT SaveRegistryTasks(BTCEncrypt& encrypt, const BootTaskList& list,
                                        GrantAccessFunction grant);
[[nodiscard]] HRESULT DeleteRegistryTasks();
[[nodiscard]] HRESULT UpdateRegistryTask(BTCEncrypt& encrypt, const BootTaskComponent& task);
[[nodiscard]] HRESULT UpdateTaskInList(BootTaskList& list, const BootTaskComponent& task);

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
    [[nodiscard]] HRESULT SaveMerged(const BootTaskList& ours, const BootTaskList&) {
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
