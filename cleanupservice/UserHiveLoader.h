// Makes the registry of users who are not logged on reachable for the registry tasks: a task under
// HKU\<SID>\... has that user's NTUSER.DAT mounted under HKEY_USERS\<SID> first. Every hive this
// loader mounted is unloaded when it goes; hives it did not mount (a logged-on user, the default
// user, anyone else's) are never touched. Needs the backup and restore privileges.
#pragma once

#include <windows.h>

#include <set>
#include <string>

namespace veltrin {

// Under HKEY_LOCAL_MACHINE: one subkey per SID, with the profile folder in "ProfileImagePath".
inline constexpr wchar_t kProfileListKey[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

class UserHiveLoader {
public:
    UserHiveLoader() = default;
    ~UserHiveLoader();
    UserHiveLoader(const UserHiveLoader&) = delete;
    UserHiveLoader& operator=(const UserHiveLoader&) = delete;

    // For the root and subkey of a task's location: 1 when the root is not HKEY_USERS; 0 when the
    // hive was mounted now or needs no mounting (".DEFAULT", mounted by this loader before);
    // E_FAIL when the first component is no SID, the profile is unknown or the mount fails.
    HRESULT load(HKEY root, const std::wstring& subkey);

    // The upper-cased SIDs of the hives this loader mounted.
    const std::set<std::wstring>& Mounted() const { return mounted_; }

private:
    HRESULT Mount(const std::wstring& sidText, const std::wstring& upperSid);

    std::set<std::wstring> mounted_;
};

}  // namespace veltrin
