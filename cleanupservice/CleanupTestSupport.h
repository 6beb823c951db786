// Shared by the clean-up service tests: the service log read back as text and a scratch registry
// key under HKLM removed after the test.
#pragma once

#include "BootConfig.h"
#include "RegistryDelete.h"
#include "ScopedHandles.h"
#include "TestSupport.h"

#include <windows.h>

#include <string>

namespace veltrin::test {

// The log as the service wrote it: UTF-16LE code units, no byte-order mark expected.
inline std::wstring ReadLogText(const std::wstring& path) {
    const std::string bytes = ReadFileBytes(path);
    std::wstring text(bytes.size() / 2, L'\0');
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    }
    return text;
}

// HKLM\SOFTWARE\VeltrinCleanupTest, created empty and removed with everything below it.
class ScratchRegistryKey {
public:
    static constexpr const wchar_t* kPath = L"SOFTWARE\\VeltrinCleanupTest";
    ScratchRegistryKey() { Remove(); }
    ~ScratchRegistryKey() { Remove(); }
    ScratchRegistryKey(const ScratchRegistryKey&) = delete;
    ScratchRegistryKey& operator=(const ScratchRegistryKey&) = delete;

    // Creates a key below the scratch key ("A\\B"), with a string value when a name is given.
    void Create(const std::wstring& below, const wchar_t* valueName = nullptr,
                const wchar_t* text = L"x") const {
        UniqueRegKey key;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kPath) + L"\\" + below).c_str(), 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
        if (valueName != nullptr) {
            RegSetValueExW(key.get(), valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                           DWORD((wcslen(text) + 1) * sizeof(wchar_t)));
        }
    }
    bool Exists(const std::wstring& below) const {
        return KeyExists(HKEY_LOCAL_MACHINE, std::wstring(kPath) + L"\\" + below);
    }
    // The location of a task on the key: "HKLM\SOFTWARE\VeltrinCleanupTest\" + below.
    static std::wstring Location(const std::wstring& below) {
        return std::wstring(L"HKLM\\") + kPath + L"\\" + below;
    }

private:
    // As the service deletes: links that a test left below go as links.
    static void Remove() { DeleteRegistryKeyTree(HKEY_LOCAL_MACHINE, kPath); }
};

// The service key that holds the boot configuration key; a test that may create it removes it
// again with KeyRemovedIfNew.
inline constexpr wchar_t kBootServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\PXRService";

}  // namespace veltrin::test
