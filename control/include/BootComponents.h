// Installation of the boot-time components: the boot-time program, which must sit in the real
// system folder, and the boot driver. Both are put in place and taken away by the 64-bit install
// helper native.exe, started from the tool folder with fixed command lines. One source, compiled
// into the control library and into the front end.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace veltrin {

// The helper command lines that install the components, in order: the boot-time program, then,
// with the driver, its INF package or, on XP and Server 2003, a plain driver service.
std::vector<std::wstring> InstallCommandLines(bool withDriver, int windowsVersion);
// The helper command lines that remove both components, in order.
std::vector<std::wstring> UninstallCommandLines();

// Starts the command line with the tool folder as current directory (which it stays) and waits
// for the program to end. 0 once it has ended, whatever its exit code; otherwise the error of
// the start (2 when the program is missing).
[[nodiscard]] DWORD RunCommand(const wchar_t* commandLine);

// Run the command lines above in order and stop at the first that cannot be started. The
// helper's own failures are not seen: its exit code carries no meaning here.
[[nodiscard]] DWORD InstallBTComponents(bool withDriver);
DWORD UninstallBTComponents();

}  // namespace veltrin
