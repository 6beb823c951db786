// Windows services of the boot task library: device and long forms of file paths, file tests and
// the removal of locked-down files, the caller's SID and access grants; the Windows version tests
// come with WindowsVersion.h.
#pragma once

#include "WindowsVersion.h"

#include <windows.h>

#include <aclapi.h>

#include <string>
#include <vector>

namespace veltrin {

// The HRESULT form of the thread's last error, for a call that has just failed; E_FAIL when the
// failure left no error, so that a failure never reads as S_OK.
[[nodiscard]] HRESULT HResultFromLastError();

// "C:\dir\a.exe" (also with the long-path prefix "\\?\") as "\Device\HarddiskVolume1\dir\a.exe":
// the target of the first two characters, then the rest of the path. Returns the HRESULT of the
// failed device query (a relative, UNC or drive-less path fails) and leaves the output unchanged.
[[nodiscard]] HRESULT ToDevicePath(const std::wstring& path, std::wstring& devicePath);

// The long-path ("\\?\") form: drive paths and UNC paths get the prefix, other paths are made
// absolute first (keeping the last component exactly as written, trailing dots and spaces too);
// forward slashes become backslashes. False for an empty path or a failed absolute path.
bool ToLongPath(const std::wstring& path, std::wstring& longPath);

// True for a folder that a boot task must never remove, because the system, the programs or the
// profiles would go with it: a path that is not a full drive path ("C:\..." or "\\?\C:\..."), a
// path with a ".." component or a stream name, a volume root, and the Windows folder, its system
// folders, the program files and common files folders, the common application data folder, the
// profiles folder and the caller's profile, together with every folder that contains one of these.
// For an existing path the test applies as well to where it leads once links are followed (the
// item itself or a folder above it being a symbolic link or junction).
bool IsProtectedPath(const std::wstring& path);

// True for a name that stays in the folder it is given in: not empty, no separator, no drive or
// stream (no colon), and not a step up or a name of dots and blanks alone (".", "..", ". .").
bool IsBareFileName(const std::wstring& name);

// True for a registry key that a boot task must never delete, because Windows would no longer start
// or work without it: the location is a hive-prefixed path ("HKLM\\SOFTWARE", any letter case,
// either separator; a location that cannot be parsed throws the parser's exception). Protected are
// the roots and their first-level keys (of a user's hive under HKU as well), the services and
// control keys of every control set with the Session Manager, Winlogon, the CurrentVersion keys of
// Windows and Windows NT, ProfileList and the classes roots, together with every key that contains
// one of these. Keys below them (a service of the threat's own) are not protected.
bool IsProtectedRegistryKey(const std::wstring& location);

// True if the path names something that is not a directory.
bool FileExists(const std::wstring& path);

// Clears the read-only attribute of a file; if it cannot be opened for writing because access is
// denied, replaces its DACL with one entry granting the caller read, write and standard rights.
bool QMX_MakeFileWritableW(const wchar_t* path);
// Makes a file writable (as above) and deletes it: 0 on success, -1 otherwise.
int QMX_DeleteFileW(const wchar_t* path);

// The DACL that QMX_MakeFileWritableW writes: one access-allowed entry for the SID with
// GENERIC_READ | GENERIC_WRITE and all standard rights, no inheritance.
std::vector<BYTE> BuildCallerWriteDacl(PSID sid);
// A DACL (revision 2) of one access-allowed entry for the SID with the mask, no inheritance;
// empty on failure.
std::vector<BYTE> BuildSingleGrantDacl(PSID sid, ACCESS_MASK access);

// The TOKEN_USER record of the calling thread's token, or of the process token when the thread
// does not impersonate. ERROR_SUCCESS or the Win32 code of the first failure.
[[nodiscard]] DWORD GetCurrentUserSid(std::vector<BYTE>& tokenUser);

// A well-known SID (WinLocalServiceSid, WinBuiltinAdministratorsSid ...); empty on failure.
std::vector<BYTE> WellKnownSid(WELL_KNOWN_SID_TYPE type);

// Adds a GENERIC_ALL grant for the SID, inherited by subobjects and subcontainers, to the DACL of
// a file (SE_FILE_OBJECT) or registry key (SE_REGISTRY_KEY) handle opened with WRITE_DAC.
bool GrantFullAccess(SE_OBJECT_TYPE type, HANDLE handle, PSID sid);

}  // namespace veltrin
