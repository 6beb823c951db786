// Small facts about the running system, shared by the control library and the front end (one
// source compiled into both).
#pragma once

#include <windows.h>

#include <string>

namespace veltrin {

// "<code>: <system message>" without trailing line breaks, or the bare code when the system has
// no message for it.
std::wstring ErrorText(DWORD code);

// Folder of the running program file, with its trailing backslash; empty when the path cannot be
// obtained or does not fit MAX_PATH, so that names built on it are relative to the current folder.
std::wstring GetModuleFolder();

// Major version of Windows times 100 plus its minor version (XP is 501).
int WindowsVersion();

}  // namespace veltrin
