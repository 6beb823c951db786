// Shared by the clean-up service tests: the service log read back as text, a scratch registry key
// under HKLM removed after the test, and the "LogFileName" value set for the length of a test.
#pragma once

#include "BootConfig.h"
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

inline bool RegistryKeyExists(HKEY root, const std::wstring& path) {
    UniqueRegKey key;
    return RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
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
        return RegistryKeyExists(HKEY_LOCAL_MACHINE, std::wstring(kPath) + L"\\" + below);
    }
    // The location of a task on the key: "HKLM\SOFTWARE\VeltrinCleanupTest\" + below.
    static std::wstring Location(const std::wstring& below) {
        return std::wstring(L"HKLM\\") + kPath + L"\\" + below;
    }

private:
    static void Remove() {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPath);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kPath);
    }
};

// Sets "LogFileName" of the boot configuration (value type and raw bytes as given) and puts the
// key back as it was afterwards.
class ScopedLogFileName {
public:
    ScopedLogFileName() {
        createdKey_ = !RegistryKeyExists(HKEY_LOCAL_MACHINE, kBootConfigurationKey);
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBootConfigurationKey, 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, key_.put(), nullptr);
        DWORD size = 0;
        hadOld_ = RegQueryValueExW(key_.get(), L"LogFileName", nullptr, &oldType_, nullptr,
                                   &size) == ERROR_SUCCESS;
        old_.resize(size);
        if (hadOld_) {
            RegQueryValueExW(key_.get(), L"LogFileName", nullptr, &oldType_,
                             reinterpret_cast<BYTE*>(&old_[0]), &size);
        }
    }
    ~ScopedLogFileName() {
        if (hadOld_) {
            RegSetValueExW(key_.get(), L"LogFileName", 0, oldType_,
                           reinterpret_cast<const BYTE*>(old_.data()), DWORD(old_.size()));
        } else {
            RegDeleteValueW(key_.get(), L"LogFileName");
        }
        key_.reset();
        if (createdKey_) {
            const wchar_t service[] = L"SYSTEM\\CurrentControlSet\\Services\\PXRService";
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, service);
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, service);
        }
    }
    ScopedLogFileName(const ScopedLogFileName&) = delete;
    ScopedLogFileName& operator=(const ScopedLogFileName&) = delete;

    void Set(DWORD type, const std::string& bytes) {
        RegSetValueExW(key_.get(), L"LogFileName", 0, type,
                       reinterpret_cast<const BYTE*>(bytes.data()), DWORD(bytes.size()));
    }
    void Set(const std::wstring& path) {
        Set(REG_SZ, std::string(reinterpret_cast<const char*>(path.c_str()),
                                (path.size() + 1) * sizeof(wchar_t)));
    }
    void Remove() { RegDeleteValueW(key_.get(), L"LogFileName"); }

private:
    UniqueRegKey key_;
    bool createdKey_ = false;
    bool hadOld_ = false;
    DWORD oldType_ = REG_SZ;
    std::string old_;
};

}  // namespace veltrin::test
