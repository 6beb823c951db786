// Privileges of the process token.
#pragma once

#include <windows.h>

namespace veltrin {

// Switches a privilege of the process token on or off. True only when the privilege was
// actually assigned (AdjustTokenPrivileges can succeed without assigning it).
bool SetProcessPrivilege(const wchar_t* name, bool enable);

}  // namespace veltrin
