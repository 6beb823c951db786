// Removal of registry keys by the clean-up service, which runs with the backup, restore and
// take-ownership privileges: a key the service may not open is opened through the backup/restore
// option, and a key it may not delete is taken over (owner and a DELETE grant) and tried again.
// A registry link is deleted as a link: never walked through, its target never touched.
// Each returns a Win32 code, 0 for success.
#pragma once

#include <windows.h>

#include <string>

namespace veltrin {

// Opens a key for `access`; on ERROR_ACCESS_DENIED once more with the backup/restore option
// (RegCreateKeyExW, so only ever reached for a key that exists).
[[nodiscard]] LONG OpenKeyWithBackupRights(HKEY root, const std::wstring& path, REGSAM access,
                                           HKEY* key);

// Deletes the key with everything below it (links below it as links). A missing key gives its open's code (2), and
// `keyMissing`, when given, tells that apart from a child's failure. A child that cannot be opened
// or deleted (a link to a key that is not there, a name longer than 255 characters) does not stop
// the removal: every other child still goes, the key stays and the first such child's code is
// returned.
LONG DeleteRegistryKeyTree(HKEY root, const std::wstring& subkey, bool* keyMissing = nullptr);

// Deletes one key that has no subkeys, or a link; when that is denied, GrantDeleteAccess and one
// more try.
[[nodiscard]] LONG DeleteRegistryKey(HKEY root, const std::wstring& path);

// Makes the running account owner of the key and replaces its DACL by one DELETE grant for it.
// True when both were set.
bool GrantDeleteAccess(HKEY root, const std::wstring& path);

}  // namespace veltrin
