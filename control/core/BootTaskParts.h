// The parts that carry out boot tasks at the restart: the "BootExecute" entry and the boot-time
// program in the system folder for file and driver tasks, the clean-up service for registry tasks.
// The scan puts them in place before it saves its tasks; the run after a restart checks that
// pending tasks still have them and puts back what another program took away.
#pragma once

#include "BootTaskComponent.h"

#include <windows.h>

#include <string>
#include <vector>

namespace veltrin {

// Why the boot components cannot work from this tool folder, as a sentence part (empty when they
// can): the service manager expands "%" in the service's program path, and neither the helper
// started from the folder nor the service can reach a path of MAX_PATH characters or more.
std::wstring ToolFolderProblem(const std::wstring& toolFolder);

// What pending tasks need at the restart.
struct PendingNeeds {
    bool bootProgram = false;     // file and driver tasks
    bool bootDriver = false;      // driver tasks
    bool cleanupService = false;  // registry tasks
    bool Any() const { return bootProgram || cleanupService; }
};
PendingNeeds NeedsOfPendingTasks(const BootTaskResultList& results);

// The needed parts that are not in place, by name ("the BootExecute entry", "the boot-time
// program", "the clean-up service").
std::vector<std::wstring> MissingParts(const PendingNeeds& needs);

// Records the tool folder (this program's folder) as "Path" under the tool key, where the clean-up
// service's registration finds it. 0, or the registry error with `failedStep` naming the step
// ("create RemedyTool registry key", "set RemedyTool Path registry value").
[[nodiscard]] LONG RecordToolFolder(std::wstring& failedStep);

// Registers what carries out the tasks, as the scan's save does: the "BootExecute" entry, the
// clean-up service and, for driver tasks, the boot driver's start (the tool folder must be
// recorded first). Each step leaves what is in place as it is. 0, or the HRESULT of the first
// step that failed with `failedPart` naming it ("BootExecute", "the clean-up service", "the boot
// driver") and `detail` the message of a step that throws.
[[nodiscard]] HRESULT RegisterBootComponents(bool driverTasks, std::wstring& failedPart,
                                             std::wstring& detail);

// How long the run after a restart waits for a clean-up service that is still at work before it
// reports: the service may itself wait for the save mutex of another program.
inline constexpr DWORD kCleanupServiceWaitSeconds = 300;

// True while the clean-up service is registered and not stopped.
bool IsCleanupServiceRunning();
// Waits, at most `seconds`, until the clean-up service is stopped or no longer registered; true
// when it is.
bool WaitForCleanupServiceEnd(DWORD seconds);

}  // namespace veltrin
