// Makes the registry of users who are not logged on reachable for the registry tasks: a task under
// HKU\<SID>\... has that user's NTUSER.DAT mounted under HKEY_USERS\<SID> first. Every hive this
// loader mounted is unloaded when it goes; hives it did not mount (a logged-on user, the default
// user, anyone else's) are never touched. A hive that cannot be mounted leaves nothing mounted and
// its task fails with the reason: a task on a user's registry that is not there never counts as
// done. Needs the backup and restore privileges.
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

    // For the root and subkey of a task's location: ERROR_SUCCESS when the key's hive is there to
    // work on: another root, ".DEFAULT", a hive under HKEY_USERS already (a logged-on user, one
    // mounted before) or one mounted now. Otherwise why not: ERROR_INVALID_SID for a first
    // component that is no SID, the error of the profile's key or value (2 for a user without a
    // profile), ERROR_BAD_ENVIRONMENT for a profile folder that cannot be expanded, or the error
    // of the mount (a missing, empty or damaged NTUSER.DAT).
    LONG load(HKEY root, const std::wstring& subkey);

    // The upper-cased SIDs of the hives this loader mounted.
    const std::set<std::wstring>& Mounted() const { return mounted_; }

private:
    [[nodiscard]] LONG Mount(const std::wstring& sidText, const std::wstring& upperSid);

    std::set<std::wstring> mounted_;
};

}  // namespace veltrin
