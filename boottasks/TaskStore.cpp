/*
 * Keeps boot tasks in two places: a record file and one binary registry value per task. In the
 * file, each record is a four-byte little-endian length followed by the task's block. Loading
 * turns the records into tasks and keeps the records it cannot read, along with where the whole
 * records end. A save writes the tasks, the kept records and any unread tail to a ".new" file
 * beside the store, flushes it, then moves it over the store. SaveMergedTaskFile reloads the
 * store, merges in one writer's changes and saves the result. The registry store is deleted and
 * rebuilt from the list's driver tasks, each value named by its list position.
 */
#include "TaskStore.h"

#include "RegistryValues.h"
#include "ScopedHandles.h"
#include "StringConvert.h"
#include "TaskMerge.h"
#include "TaskSerialization.h"

#include <shlwapi.h>

#include <algorithm>
#include <cwchar>
#include <stdexcept>

namespace veltrin {

namespace {

// Used by both the file save and the registry save when the LOCAL SERVICE grant fails.
const char kGrantFailed[] = "TaskData::Save - Unable to set local_service permissions";
// The key of the registry store's parent, with the access the store sets up with.
const DWORD kConfigurationAccess = READ_CONTROL | WRITE_DAC | KEY_QUERY_VALUE | KEY_SET_VALUE |
                                   KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;

// Reads up to size bytes; false when ReadFile fails. `got` is what arrived (less at the end).
bool ReadBytes(HANDLE file, void* buffer, DWORD size, DWORD& got) {
    // Reset first, so that a failed call leaves zero in got.
    got = 0;
    return ReadFile(file, buffer, size, &got, nullptr) != FALSE;
}

// A short write counts as failure even when WriteFile itself succeeds.
bool WriteAll(HANDLE file, const void* data, DWORD size) {
    DWORD written = 0;
    return WriteFile(file, data, size, &written, nullptr) && written == size;
}

// If the SID lookup gives nothing, the result is false and grant is not called.
bool GrantLocalService(GrantAccessFunction grant, SE_OBJECT_TYPE type, HANDLE handle) {
    std::vector<BYTE> sid = WellKnownSid(WinLocalServiceSid);
    return !sid.empty() && grant(type, handle, sid.data());
}

// Removes a file on the way out unless told to keep it.
class FileRemover {
public:
    // An empty path means there is nothing to delete. Copying is disabled so that only one owner
    // can ever delete the file.
    explicit FileRemover(std::wstring path) : path_(std::move(path)) {}
    FileRemover(const FileRemover&) = delete;
    FileRemover& operator=(const FileRemover&) = delete;
    ~FileRemover() {
        if (!path_.empty()) DeleteFileW(path_.c_str());
    }
    void Keep() { path_.clear(); }

private:
    std::wstring path_;
};

// The load proper; `unread` collects what holds no task and where the whole records end.
HRESULT LoadTaskRecords(const std::wstring& path, BTCEncrypt& encrypt, BootTaskList& list,
                        UnreadTaskRecords& unread) {
    // Opened with no sharing, so the file cannot change while it is read. If another process holds
    // the file open, the open fails and its HRESULT is returned.
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return HResultFromLastError();
    LARGE_INTEGER fileSize;
    if (!GetFileSizeEx(file.get(), &fileSize)) return HResultFromLastError();
    // What is left of the file bounds every record length, so a corrupt length never allocates
    // more than the file holds.
    unsigned long long remaining = static_cast<unsigned long long>(fileSize.QuadPart);
    // Counts only the records that decode, so the ids stay contiguous. For example, a damaged
    // first record followed by two good ones gives the ids "0" and "1".
    int made = 0;
    for (;;) {
        std::uint8_t lengthBytes[4];
        DWORD got = 0;
        // A failed read returns its HRESULT. The tasks already appended stay in the list, and
        // unread holds what was gathered so far.
        if (!ReadBytes(file.get(), lengthBytes, sizeof lengthBytes, got))
            return HResultFromLastError();
        // The end of the file, a cut-off length or a truncated last record.
        unread.tailLeft = remaining > 0;
        if (got < sizeof lengthBytes) return S_OK;
        remaining -= got;
        // The high byte is widened to DWORD before the shift, so the shift by 24 never touches an
        // int's sign bit.
        const DWORD length = lengthBytes[0] | (lengthBytes[1] << 8) | (lengthBytes[2] << 16) |
                             (static_cast<DWORD>(lengthBytes[3]) << 24);
        // A length beyond what is left means the record was cut off. readTo stays at the end of
        // the previous record, and the rest becomes the tail.
        if (length > remaining) return S_OK;
        // The length bytes are kept with the block, so an unreadable record can be written back
        // byte for byte.
        ByteVector record(sizeof lengthBytes + length);
        std::copy(lengthBytes, lengthBytes + sizeof lengthBytes, record.begin());
        std::uint8_t* const block = record.data() + sizeof lengthBytes;
        if (!ReadBytes(file.get(), block, length, got)) return HResultFromLastError();
        if (got < length) return S_OK;
        remaining -= got;
        // Advanced only after a whole record has arrived, so readTo always marks the end of the
        // last whole record. CopyFileTail resumes from there.
        unread.readTo += record.size();
        // A zero-length record holds no items, so it gives no task and is kept as a four-byte
        // unread record.
        auto task = DeserializeTask(encrypt, block, length, IntToText(made));
        if (task) {
            list.push_back(std::move(*task));
            ++made;
        } else {
            unread.records.push_back(std::move(record));
        }
    }
}

// Appends the bytes of the file from the offset on to the open output.
HRESULT CopyFileTail(const std::wstring& path, std::uint64_t from, HANDLE output) {
    // The old store is read here while the new file's handle is open. This is a separate file, so
    // the two opens do not conflict.
    UniqueHandle input(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!input) return HResultFromLastError();
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(from);
    if (!SetFilePointerEx(input.get(), position, nullptr, FILE_BEGIN))
        return HResultFromLastError();
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
        DWORD got = 0;
        if (!ReadBytes(input.get(), chunk.data(), static_cast<DWORD>(chunk.size()), got)) {
            return HResultFromLastError();
        }
        // Zero bytes read means the end of the file.
        if (got == 0) return S_OK;
        if (!WriteAll(output, chunk.data(), got)) return HResultFromLastError();
    }
}

}  // namespace

HRESULT LoadTaskFile(const std::wstring& path, BTCEncrypt& encrypt, BootTaskList& list,
                     UnreadTaskRecords* unread) {
    // Collected locally, so a caller that passes null gets the same load. The result is handed
    // over on success and on failure alike.
    UnreadTaskRecords collected;
    const HRESULT result = LoadTaskRecords(path, encrypt, list, collected);
    if (unread != nullptr) *unread = std::move(collected);
    return result;
}

HRESULT SaveTaskFile(const std::wstring& path, BTCEncrypt& encrypt, const BootTaskList& list,
                     GrantAccessFunction grant, const UnreadTaskRecords* keep) {
    // Tasks past the limit would be dropped without a word; the store is not replaced instead.
    const size_t kept = keep != nullptr ? keep->records.size() : 0;
    if (list.size() + kept > static_cast<size_t>(kMaxStoredTasks)) {
        throw std::runtime_error("SaveComponents - Too many tasks to save");
    }
    // The new file sits in the same directory as the store, so the final move only has to replace
    // a name.
    const std::wstring newPath = path + L".new";
    // From here on, any early return or throw deletes the partial new file.
    FileRemover removeNewFile(newPath);
    {
        // CREATE_ALWAYS clears any leftover ".new" content. WRITE_DAC lets the grant change the
        // file's security through this handle.
        UniqueHandle file(CreateFileW(newPath.c_str(), GENERIC_WRITE | WRITE_DAC, 0, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            const HRESULT result = HResultFromLastError();
            // Not ours to remove: someone else may hold it.
            removeNewFile.Keep();
            return result;
        }
        if (IsWindowsXpOrLater() && !GrantLocalService(grant, SE_FILE_OBJECT, file.get())) {
            throw std::runtime_error(kGrantFailed);
        }
        for (const BootTaskComponent& task : list) {
            const ByteVector block = SerializeTask(encrypt, task);
            const DWORD length = static_cast<DWORD>(block.size());
            // The length is written low byte first, the order LoadTaskRecords reads it in.
            const std::uint8_t lengthBytes[4] = {
                static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
            if (!WriteAll(file.get(), lengthBytes, sizeof lengthBytes) ||
                !WriteAll(file.get(), block.data(), length)) {
                return HResultFromLastError();
            }
        }
        // The tail comes last because its bytes may begin with a cut-off record, which must not be
        // followed by whole ones.
        if (keep != nullptr) {
            for (const ByteVector& record : keep->records) {
                if (!WriteAll(file.get(), record.data(), static_cast<DWORD>(record.size())))
                    return HResultFromLastError();
            }
            if (keep->tailLeft) {
                // The old store is still in place at this point, since the replace has not
                // happened yet.
                const HRESULT copied = CopyFileTail(path, keep->readTo, file.get());
                if (FAILED(copied)) return copied;
            }
        }
        // Flushed before the move, so the store is only replaced by content that has reached the
        // disk.
        if (!FlushFileBuffers(file.get())) return HResultFromLastError();
    }
    // MOVEFILE_WRITE_THROUGH makes the call return only once the replace is on disk.
    if (!MoveFileExW(newPath.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return HResultFromLastError();
    }
    // After the move the ".new" name no longer exists, so it is not deleted.
    removeNewFile.Keep();
    return S_OK;
}

HRESULT SaveMergedTaskFile(const std::wstring& path, BTCEncrypt& encrypt, const BootTaskList& ours,
                           const BootTaskList& base, GrantAccessFunction grant) {
    BootTaskList current;
    UnreadTaskRecords unread;
    // Whatever was read before a failure stays in current and unread.
    const HRESULT loaded = LoadTaskFile(path, encrypt, current, &unread);
    const bool missing = loaded == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ||
                         loaded == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    // A store that could not be opened or read at all (held by a reader, denied) would be replaced
    // by this writer's tasks alone: leave it and report.
    if (FAILED(loaded) && !missing && unread.readTo == 0) return loaded;
    const BootTaskList merged = MergeTaskChanges(std::move(current), ours, base);
    // Nothing to store (only statuses of tasks that are gone, the store reset meanwhile): what is
    // there, if anything, is all that can be kept, and a missing store stays missing.
    if (merged.empty() && unread.records.empty()) return S_OK;
    // A missing store has nothing to carry over, so no keep is passed.
    return SaveTaskFile(path, encrypt, merged, grant, missing ? nullptr : &unread);
}

HRESULT DeleteTaskFile(const std::wstring& path) {
    // A missing file is success. A failed delete of an existing file returns its HRESULT.
    if (!FileExists(path)) return S_OK;
    return DeleteFileW(path.c_str()) ? S_OK : HResultFromLastError();
}

HRESULT UpdateTaskInList(BootTaskList& list, const BootTaskComponent& task) {
    const std::wstring id = task.GetId();
    // A list read from the store holds each task at the position its id names: found at once, so
    // that a run over every task stays linear.
    if (!id.empty() && id.size() <= 6 && id.find_first_not_of(L"0123456789") == std::wstring::npos) {
        const size_t position = std::stoul(id);
        if (position < list.size() && list[position].GetId() == id) {
            list[position].AssignFrom(task);
            return S_OK;
        }
    }
    // The fallback compares without regard to case, and the first match wins.
    for (BootTaskComponent& entry : list) {
        if (_wcsicmp(entry.GetId().c_str(), id.c_str()) == 0) {
            entry.AssignFrom(task);
            return S_OK;
        }
    }
    return E_UNEXPECTED;
}

bool TaskList(HKEY key, const wchar_t* valueName) {
    // With null type, data and size, the call only asks whether the value exists.
    const LONG result = RegQueryValueExW(key, valueName, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_FILE_NOT_FOUND) return false;
    if (result == ERROR_SUCCESS) return true;
    // Any other registry error is reported with its code.
    FormatAndThrow("TaskList - Error querying registry (%d)", static_cast<int>(result));
}

HRESULT LoadRegistryTasks(BTCEncrypt& encrypt, BootTaskList& list) {
    UniqueRegKey key;
    // A store key that cannot be opened, for any reason, gives no tasks and success.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegistryTaskStoreKey, 0, KEY_READ, key.put()) !=
        ERROR_SUCCESS) {
        return S_OK;
    }
    DWORD valueCount = 0;
    if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         &valueCount, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        return S_OK;
    }
    // 16384 wide characters hold the longest registry value name (16383 characters) plus its null.
    std::vector<wchar_t> name(16384, L'\0');
    for (DWORD index = 0; index < valueCount; ++index) {
        // Reset on every pass, because RegEnumValueW replaces it with the length of the name it
        // found.
        DWORD nameLength = static_cast<DWORD>(name.size());
        if (RegEnumValueW(key.get(), index, name.data(), &nameLength, nullptr, nullptr, nullptr,
                          nullptr) != ERROR_SUCCESS) {
            // A value that cannot be enumerated is skipped; the loop moves on to the next index.
            continue;
        }
        RegistryBinary value;
        value.Query(key.get(), name.data());
        auto task =
            DeserializeTask(encrypt, value.Strings(), std::wstring(name.data(), nameLength));
        if (task) list.push_back(std::move(*task));
    }
    return S_OK;
}

HRESULT DeleteRegistryTasks() {
    const REGSAM access = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;
    {
        UniqueRegKey tasks;
        // Opened only to learn whether the store exists; the handle closes at the end of the
        // block.
        const LONG opened =
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegistryTaskStoreKey, 0, access, tasks.put());
        if (opened == ERROR_FILE_NOT_FOUND || opened == ERROR_PATH_NOT_FOUND) return S_OK;
        if (opened != ERROR_SUCCESS) return HRESULT_FROM_WIN32(opened);
    }
    UniqueRegKey configuration;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBootConfigurationKey, 0, access, configuration.put()) !=
        ERROR_SUCCESS) {
        // If the configuration key cannot be opened, nothing is deleted and success is returned.
        return S_OK;
    }
    // SHDeleteKeyW removes the Parameters key together with its values and subkeys.
    const DWORD deleted = SHDeleteKeyW(configuration.get(), L"Parameters");
    // The store key opened just before, so not-found here gives E_FAIL. Any other code maps
    // through HRESULT_FROM_WIN32, and ERROR_SUCCESS becomes S_OK.
    if (deleted == ERROR_FILE_NOT_FOUND || deleted == ERROR_PATH_NOT_FOUND) return E_FAIL;
    return HRESULT_FROM_WIN32(deleted);
}

HRESULT SaveRegistryTasks(BTCEncrypt& encrypt, const BootTaskList& list,
                          GrantAccessFunction grant) {
    // Deleting first means the rebuilt store holds only this list's driver tasks.
    const HRESULT deleted = DeleteRegistryTasks();
    if (FAILED(deleted)) return deleted;
    UniqueRegKey tasks;
    {
        UniqueRegKey configuration;
        LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBootConfigurationKey, 0, nullptr, 0,
                                      kConfigurationAccess, nullptr, configuration.put(), nullptr);
        if (result != ERROR_SUCCESS) {
            FormatAndThrow("SaveComponents - could not create boottasks key (%d)",
                           static_cast<int>(result));
        }
        result = RegCreateKeyExW(configuration.get(), L"Parameters", 0, nullptr, 0,
                                 kConfigurationAccess, nullptr, tasks.put(), nullptr);
        if (result != ERROR_SUCCESS) {
            FormatAndThrow("SaveComponents - could not create the tasks key (%d)",
                           static_cast<int>(result));
        }
        // The grant is set on the configuration key's handle, which closes with this block; the
        // tasks handle stays open.
        if (IsWindowsXpOrLater() &&
            !GrantLocalService(grant, SE_REGISTRY_KEY, configuration.get())) {
            throw std::runtime_error(kGrantFailed);
        }
    }
    int start = 0;
    while (start < kMaxStoredTasks && TaskList(tasks.get(), IntToText(start).c_str())) ++start;
    if (start == kMaxStoredTasks)
        throw std::runtime_error("TaskData::Save - Error searching registry");

    // position advances for every task, driver or not, so each value is named by the task's place
    // in the list plus start. For example, with start 0, the list DeleteFile then
    // DriverDeleteDriverKey gives a single value named "1".
    int position = start;
    int stored = 0;
    for (const BootTaskComponent& task : list) {
        if (position == kMaxStoredTasks) {
            throw std::runtime_error("SaveComponents - Too many tasks to save");
        }
        if (task.GetCommand() == kCommandDriverDeleteDriverKey) {
            // Only driver tasks are counted. The 65th throws, after the first 64 values have
            // already been written.
            if (++stored > kMaxRegistryTasks) {
                throw std::runtime_error(
                    "SaveComponents - Too many tasks to record in the registry");
            }
            const ByteVector block = SerializeTask(encrypt, task);
            RegistryBinary value;
            value.AssignBytes(block.data(), block.size());
            const HRESULT written = value.Store(tasks.get(), IntToText(position).c_str());
            if (FAILED(written)) {
                FormatAndThrow("SaveComponents - could not store the task (0x%x)",
                               static_cast<unsigned>(written));
            }
        }
        ++position;
    }
    // position ends at start plus the list size, so that sum must stay below kMaxStoredTasks. For
    // example, start 0 with 100000 tasks throws here.
    if (position == kMaxStoredTasks)
        throw std::runtime_error("SaveComponents - Too many tasks to save");
    return S_OK;
}

HRESULT UpdateRegistryTask(BTCEncrypt& encrypt, const BootTaskComponent& task) {
    UniqueRegKey tasks;
    // The store key is created if it is missing.
    const LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRegistryTaskStoreKey, 0, nullptr, 0,
                                        KEY_READ | KEY_WRITE, nullptr, tasks.put(), nullptr);
    if (result != ERROR_SUCCESS) {
        FormatAndThrow("UpdateBootTaskComponent - could not create the BootTasks key (%d)",
                       static_cast<int>(result));
    }
    const ByteVector block = SerializeTask(encrypt, task);
    RegistryBinary value;
    value.AssignBytes(block.data(), block.size());
    // The value is named by the task's id, which is not checked against the list here.
    const HRESULT written = value.Store(tasks.get(), task.GetId().c_str());
    if (FAILED(written)) {
        FormatAndThrow("UpdateBootTaskComponent - could not store the task (0x%x)",
                       static_cast<unsigned>(written));
    }
    return S_OK;
}

}  // namespace veltrin
