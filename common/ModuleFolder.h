// The folder of a loaded module's file, shared by the control library (the running program's
// folder) and the engine (the folder its library was loaded from, where its data lies).
#pragma once

#include <windows.h>

#include <string>

namespace veltrin {

// Folder of `module`'s file (nullptr: the running program's), with its trailing backslash; empty
// when the path cannot be obtained or does not fit MAX_PATH, so that names built on it are
// relative to the current folder.
inline std::wstring ModuleFolder(HMODULE module) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return std::wstring();
    std::wstring folder(path, length);
    const size_t slash = folder.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash + 1);
}

}  // namespace veltrin
