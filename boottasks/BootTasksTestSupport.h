// Shared by the boot task tests: task store files and records, and the tasks they hold.
#pragma once

#include "BootTaskComponent.h"
#include "ScopedHandles.h"
#include "TaskSerialization.h"
#include "TestSupport.h"

#include <windows.h>

#include <string>
#include <vector>

namespace veltrin::testing {

inline std::vector<BYTE> ReadAll(const std::wstring& path) {
    const std::string bytes = test::ReadFileBytes(path);
    return std::vector<BYTE>(bytes.begin(), bytes.end());
}

inline void WriteAll(const std::wstring& path, const std::vector<BYTE>& data) {
    test::WriteFileBytes(path, std::string(data.begin(), data.end()));
}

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
