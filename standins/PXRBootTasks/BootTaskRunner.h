// The work of the boot-time program: it reads the task store, carries out the file and driver
// tasks (deleting files and folders, renaming files, removing the service entries of drivers),
// and writes each task's status back: 0 for success, the Win32 error code otherwise. Registry
// tasks are left for the clean-up service, which runs later in the start of Windows.
#pragma once

#include "BootTaskComponent.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace veltrin {

// "\Device\HarddiskVolume1\dir\a.exe" back to "C:\dir\a.exe", through the device targets of the
// drive letters; false when no drive has that device.
bool DevicePathToDosPath(const std::wstring& devicePath, std::wstring& dosPath);

// True for the commands this program carries out.
bool IsBootTimeCommand(const std::wstring& command);

// Carries out every file and driver task of the store file that has not succeeded yet and saves
// the statuses back. Files are named exactly as the tasks hold them (long-path form), links are
// removed as links, and a task whose texts hold a NUL fails with ERROR_INVALID_PARAMETER. 0 when
// the store was worked through (a missing store has nothing to do), otherwise the HRESULT of the
// failed load or save; a store of more records than a save writes is refused untouched with
// HRESULT_FROM_WIN32(ERROR_INVALID_DATA).
[[nodiscard]] HRESULT RunBootTasks(const std::wstring& storePath);

// The store the boot components were given ("DatFileName"), else the store of this computer.
std::wstring BootTaskStorePath();

}  // namespace veltrin
