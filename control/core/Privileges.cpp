/*
 * Enables or disables one named privilege in the current process token.
 */
#include "Privileges.h"

#include "ScopedHandles.h"

namespace veltrin {

bool SetProcessPrivilege(const wchar_t* name, bool enable) {
    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                          token.put())) {
        return false;
    }
    TOKEN_PRIVILEGES privileges = {};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    if (!LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) return false;
    if (!AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr)) return false;
    // AdjustTokenPrivileges succeeds even when the token lacks the privilege, reporting
    // ERROR_NOT_ALL_ASSIGNED only through GetLastError.
    return GetLastError() == ERROR_SUCCESS;
}

}  // namespace veltrin
