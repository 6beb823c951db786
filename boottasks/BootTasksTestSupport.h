// Shared by the boot task tests: scratch folders and files, and registry keys that a test creates
// and removes again.
#pragma once

#include "BootTaskComponent.h"
#include "ScopedHandles.h"
#include "TaskSerialization.h"

#include <windows.h>

#include <string>
#include <vector>

namespace veltrin::testing {

// A folder of its own under the temporary folder, removed with its files at the end.
class ScratchFolder {
public:
    explicit ScratchFolder(const wchar_t* name) {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        path_ = std::wstring(temp) + name;
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~ScratchFolder() {
        WIN32_FIND_DATAW data;
        UniqueFindHandle find(FindFirstFileW((path_ + L"\\*").c_str(), &data));
        if (find) {
            do {
                DeleteFileW((path_ + L"\\" + data.cFileName).c_str());
            } while (FindNextFileW(find.get(), &data));
        }
        find.reset();
        RemoveDirectoryW(path_.c_str());
    }
    std::wstring File(const wchar_t* name) const { return path_ + L"\\" + name; }
    const std::wstring& Path() const { return path_; }

private:
    std::wstring path_;
};

inline std::vector<BYTE> ReadAll(const std::wstring& path) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    std::vector<BYTE> data;
    if (!file) return data;
    data.resize(GetFileSize(file.get(), nullptr));
    DWORD got = 0;
    ReadFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &got, nullptr);
    data.resize(got);
    return data;
}

inline void WriteAll(const std::wstring& path, const std::vector<BYTE>& data) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    WriteFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
}

inline bool KeyExists(HKEY root, const wchar_t* path) {
    UniqueRegKey key;
    return RegOpenKeyExW(root, path, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// Removes an HKLM key at the end of a test, unless it existed before the test began.
class RestoreMissingKey {
public:
    explicit RestoreMissingKey(const wchar_t* path)
        : path_(path), existed_(KeyExists(HKEY_LOCAL_MACHINE, path)) {}
    ~RestoreMissingKey() {
        if (!existed_) RegDeleteTreeW(HKEY_LOCAL_MACHINE, path_);
        if (!existed_) RegDeleteKeyW(HKEY_LOCAL_MACHINE, path_);
    }

private:
    const wchar_t* path_;
    bool existed_;
};

// One record of a task store file, as a save writes it: the block's length, then the block.
inline std::vector<BYTE> Record(const ByteVector& block) {
    const DWORD length = static_cast<DWORD>(block.size());
    std::vector<BYTE> record{static_cast<BYTE>(length), static_cast<BYTE>(length >> 8),
                             static_cast<BYTE>(length >> 16), static_cast<BYTE>(length >> 24)};
    record.insert(record.end(), block.begin(), block.end());
    return record;
}

// The block of a damaged record: four items, of which the threat name decodes to nothing (it holds
// no Base64 character), then the location, the status 0 and "DeleteFile".
inline ByteVector DamagedTaskBlock() {
    BTCXOREncrypt encrypt;
    StringBlock block("RegistryBinary");
    block << L"!" << EncodeTaskItem(encrypt, L"C:\\damaged.exe") << EncodeTaskItem(encrypt, L"0")
          << EncodeTaskItem(encrypt, kCommandDeleteFile);
    return block.Bytes();
}

inline BootTaskComponent MakeTask(const std::wstring& threat, const wchar_t* command,
                                  const std::wstring& location, BootTaskParameters parameters,
                                  std::int32_t status = kTaskPending) {
    return BootTaskComponent(kNewTaskId, threat, command, location, status, std::move(parameters));
}

inline std::vector<std::wstring> ThreatNames(const BootTaskList& list) {
    std::vector<std::wstring> names;
    for (const BootTaskComponent& task : list) names.push_back(task.GetThreatName());
    return names;
}

}  // namespace veltrin::testing
