#include "RegistryDelete.h"

#include "ScopedHandles.h"
#include "SystemUtil.h"

#include <aclapi.h>
#include <winternl.h>

#include <vector>

extern "C" NTSTATUS NTAPI NtDeleteKey(HANDLE key);

namespace veltrin {

namespace {

// Opens the key named by the path itself: when it is a registry link, the link and not the key
// it points to (which may be any key of the system, or none).
LONG OpenKeyItself(HKEY root, const std::wstring& path, REGSAM access, HKEY* key) {
    LONG result = RegOpenKeyExW(root, path.c_str(), REG_OPTION_OPEN_LINK, access, key);
    if (result == ERROR_ACCESS_DENIED) {
        result = RegCreateKeyExW(root, path.c_str(), 0, nullptr,
                                 REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK, access, nullptr,
                                 key, nullptr);
    }
    return result;
}

// Deletes the key the path names itself (a link as a link). RegDeleteKeyW would follow a link
// and delete its target.
LONG DeleteKeyItself(HKEY root, const std::wstring& path) {
    UniqueRegKey key;
    const LONG opened = OpenKeyItself(root, path, DELETE, key.put());
    if (opened != ERROR_SUCCESS) return opened;
    return static_cast<LONG>(RtlNtStatusToDosError(NtDeleteKey(key.get())));
}

}  // namespace

LONG OpenKeyWithBackupRights(HKEY root, const std::wstring& path, REGSAM access, HKEY* key) {
    LONG result = RegOpenKeyExW(root, path.c_str(), 0, access, key);
    if (result == ERROR_ACCESS_DENIED) {
        result = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_BACKUP_RESTORE, access,
                                 nullptr, key, nullptr);
    }
    return result;
}

LONG DeleteRegistryKeyTree(HKEY root, const std::wstring& subkey, bool* keyMissing) {
    if (keyMissing != nullptr) *keyMissing = false;
    LONG firstFailure = ERROR_SUCCESS;
    {
        // A link is never walked through: below it lies another part of the registry.
        UniqueRegKey key;
        const LONG opened = OpenKeyItself(root, subkey, KEY_READ, key.put());
        if (opened != ERROR_SUCCESS) {
            if (keyMissing != nullptr) {
                *keyMissing = opened == ERROR_FILE_NOT_FOUND || opened == ERROR_PATH_NOT_FOUND;
            }
            return opened;
        }
        // Children that went leave the next one at the same index; one that stays is stepped
        // over, so that the others still go.
        wchar_t name[256];
        DWORD index = 0;
        for (;;) {
            DWORD length = ARRAYSIZE(name);
            const LONG listed =
                RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (listed == ERROR_NO_MORE_ITEMS) break;
            const LONG child =
                listed == ERROR_SUCCESS ? DeleteRegistryKeyTree(key.get(), name) : listed;
            if (child == ERROR_SUCCESS) continue;
            if (firstFailure == ERROR_SUCCESS) firstFailure = child;
            // A name too long to list is stepped over; any other listing failure ends the walk.
            if (listed != ERROR_SUCCESS && listed != ERROR_MORE_DATA) break;
            ++index;
        }
    }
    if (firstFailure != ERROR_SUCCESS) return firstFailure;
    return DeleteRegistryKey(root, subkey);
}

LONG DeleteRegistryKey(HKEY root, const std::wstring& path) {
    LONG result = DeleteKeyItself(root, path);
    if (result == ERROR_ACCESS_DENIED) {
        GrantDeleteAccess(root, path);
        result = DeleteKeyItself(root, path);
    }
    return result;
}

bool GrantDeleteAccess(HKEY root, const std::wstring& path) {
    UniqueRegKey key;
    if (RegCreateKeyExW(root, path.c_str(), 0, nullptr,
                        REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK, KEY_ALL_ACCESS, nullptr,
                        key.put(), nullptr) != ERROR_SUCCESS) {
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
