// Small facts about the running system, shared by the control library and the front end (one
// source compiled into both).
#pragma once

#include "ModuleFolder.h"
#include "WindowsVersion.h"

#include <windows.h>

#include <string>

namespace veltrin {

// "<code>: <system message>" without trailing line breaks, or the bare code when the system has
// no message for it.
std::wstring ErrorText(DWORD code);

// Folder of the running program file (not of this library), with its trailing backslash.
inline std::wstring GetModuleFolder() { return ModuleFolder(nullptr); }

}  // namespace veltrin
