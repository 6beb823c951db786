// Configuration of the components that carry out the boot tasks after a restart: the path of the
// task store file, the tool folder recorded in the registry, the reboot clean-up service and its
// registry values, the boot driver's start setting. Every function returns an HRESULT (0 for
// success) and none throws.
#pragma once

#include <windows.h>

#include <string>

namespace veltrin {

inline constexpr wchar_t kCleanupServiceName[] = L"PXRCleanupService";
inline constexpr wchar_t kCleanupServiceDisplayName[] = L"Veltrin Remedy Tool Cleanup Service";
inline constexpr wchar_t kCleanupServiceProgram[] = L"PXRCleanupService.exe";
// Under HKEY_LOCAL_MACHINE.
inline constexpr wchar_t kToolKey[] = L"SOFTWARE\\Veltrin\\RemedyTool";
inline constexpr wchar_t kBootConfigurationKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\PXRService\\Configuration";
inline constexpr wchar_t kBootDriverKey[] = L"SYSTEM\\CurrentControlSet\\Services\\PXRBootDriver";
// Below the common application data folder: the tool's data folder, and in it the task store and
// the clean-up service's log.
inline constexpr wchar_t kDataFolderRelativePath[] = L"Veltrin\\Veltrin Remedy Tool";
inline constexpr wchar_t kTaskStoreRelativePath[] =
    L"Veltrin\\Veltrin Remedy Tool\\Config\\VeltrinBootTasks.cfg";
inline constexpr wchar_t kCleanupLogRelativePath[] =
    L"Veltrin\\Veltrin Remedy Tool\\Logs\\VeltrinBootTasks.txt";

// The full path of the task store file, in a process-wide buffer that each call rewrites (after a
// failure it holds what the previous call left). Not for two threads at once.
const wchar_t* GetTaskStorePath();

// The folder of the tool's programs, from "Path" under the tool key, with a trailing separator.
[[nodiscard]] HRESULT GetToolFolder(std::wstring& folder);

bool IsCleanupServiceInstalled();
// Registers the clean-up service (auto start, LocalSystem) and publishes "DatFileName" and
// "LogFileName"; does nothing when the service exists already.
[[nodiscard]] HRESULT InstallCleanupService();
// Deletes the service entry; a missing service is success.
HRESULT RemoveCleanupService();
// Sets the boot driver's "Start" to 1 (enable) or 4; when enabling, also publishes the Windows
// folder in device form as "SystemRoot".
[[nodiscard]] HRESULT ConfigureBootDriver(bool enable);

// For the tool's uninstall: deletes the tool key (with "Path"), the boot configuration key (with
// the registry task store and the published values) and the tool's data folder with everything in
// it; the maker's keys and folder above them go only when nothing else is left in them. Every part
// is tried; S_OK, or the HRESULT of the first part that failed (what is missing counts as gone).
[[nodiscard]] HRESULT RemoveToolConfiguration();

}  // namespace veltrin
