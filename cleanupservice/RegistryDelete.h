// Removal of registry keys by the clean-up service, which runs with the backup, restore and
// take-ownership privileges: a key the service may not open is opened through the backup/restore
// option, and a key it may not delete is taken over (owner and a DELETE grant) and tried again.
// Each returns a Win32 code, 0 for success.
#pragma once

#include <windows.h>

#include <string>

namespace veltrin {

// Opens a key for `access`; on ERROR_ACCESS_DENIED once more with the backup/restore option
// (RegCreateKeyExW, so only ever reached for a key that exists).
LONG OpenKeyWithBackupRights(HKEY root, const std::wstring& path, REGSAM access, HKEY* key);

// Deletes the key with everything below it. A missing key gives 2; the first child that cannot be
// deleted stops the removal with its code. Subkeys whose names exceed 255 characters are not
// seen, so their parent then fails to go.
LONG DeleteRegistryKeyTree(HKEY root, const std::wstring& subkey);

// Deletes one key that has no subkeys; when that is denied, GrantDeleteAccess and one more try.
LONG DeleteRegistryKey(HKEY root, const std::wstring& path);

// Makes the running account owner of the key and replaces its DACL by one DELETE grant for it.
// True when both were set.
bool GrantDeleteAccess(HKEY root, const std::wstring& path);

}  // namespace veltrin
