#include "RegistryDelete.h"

#include "RegistryPath.h"
#include "ScopedHandles.h"
#include "SystemUtil.h"

#include <aclapi.h>

#include <vector>

namespace veltrin {

LONG OpenKeyWithBackupRights(HKEY root, const std::wstring& path, REGSAM access, HKEY* key) {
    LONG result = RegOpenKeyExW(root, path.c_str(), 0, access, key);
    if (result == ERROR_ACCESS_DENIED) {
        result = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_BACKUP_RESTORE, access,
                                 nullptr, key, nullptr);
    }
    return result;
}

LONG DeleteRegistryKeyTree(HKEY root, const std::wstring& subkey) {
    {
        UniqueRegKey key;
        const LONG opened = OpenKeyWithBackupRights(root, subkey, KEY_READ, key.put());
        if (opened != ERROR_SUCCESS) return opened;
        wchar_t name[256];
        for (;;) {
            DWORD length = ARRAYSIZE(name);
            if (RegEnumKeyExW(key.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS) {
                break;
            }
            const LONG child = DeleteRegistryKeyTree(key.get(), name);
            if (child != ERROR_SUCCESS) return child;
        }
    }
    return DeleteRegistryKey(root, subkey);
}

LONG DeleteRegistryKey(HKEY root, const std::wstring& path) {
    const KeyAndValueName split = SplitKeyAndValueName(path);
    UniqueRegKey parent;
    const LONG opened = OpenKeyWithBackupRights(root, split.key, KEY_READ, parent.put());
    if (opened != ERROR_SUCCESS) return opened;
    LONG result = RegDeleteKeyW(parent.get(), split.valueName.c_str());
    if (result == ERROR_ACCESS_DENIED) {
        GrantDeleteAccess(root, path);
        result = RegDeleteKeyW(parent.get(), split.valueName.c_str());
    }
    return result;
}

bool GrantDeleteAccess(HKEY root, const std::wstring& path) {
    UniqueRegKey key;
    if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_BACKUP_RESTORE, KEY_ALL_ACCESS,
                        nullptr, key.put(), nullptr) != ERROR_SUCCESS) {
        return false;
    }
    std::vector<BYTE> tokenUser;
    if (GetCurrentUserSid(tokenUser) != ERROR_SUCCESS) return false;
    PSID sid = reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid;

    std::vector<BYTE> acl = BuildSingleGrantDacl(sid, DELETE);
    if (acl.empty()) return false;
    PACL dacl = reinterpret_cast<PACL>(acl.data());
    HANDLE handle = reinterpret_cast<HANDLE>(key.get());
    return SetSecurityInfo(handle, SE_REGISTRY_KEY, OWNER_SECURITY_INFORMATION, sid, nullptr,
                           nullptr, nullptr) == ERROR_SUCCESS &&
           SetSecurityInfo(handle, SE_REGISTRY_KEY,
                           PROTECTED_DACL_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                           nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

}  // namespace veltrin
