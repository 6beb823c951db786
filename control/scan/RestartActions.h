// Restart actions: what the engine's cleanup could not remove while Windows runs, and the drivers
// the raw-disk scan found, become boot tasks. After a pass the threats of the engine's cleanup list
// are reported one line each; every part that can go only at the restart is added to the task
// store together with the pending tasks of earlier runs, the boot components are installed and the
// run is marked as needing a restart. The two entry points are declared in ScanRun.h.
#pragma once

#include "BootTasksControl.h"
#include "LongPath.h"
#include "ScanContext.h"
#include "ScanRun.h"
#include "TaskStore.h"

#include <string>

namespace veltrin {

using FileTaskControl = ReadWriteBootTasks<FileTaskStore>;

// Reports one removable threat of the cleanup list ("<name> Removal successful", "<name> Removal
// failed", or the name alone when a part was queued for the restart) and adds its restart actions.
// anyAction is set when one of its parts became a restart action.
void ProcessCleanupItem(ScanContext& context, IQmxiCleanupItem* item, const std::wstring& name,
                        FileTaskControl& controller, bool& anyAction);

// The task for one component that is to be dealt with at the restart: files, folders, registry
// keys and values are deleted, a registry value rewritten; 0 also when the component needs no task.
[[nodiscard]] HRESULT AddRestartAction(BootTasksControlBase& controller, ScanContext& context,
                                       IQmxiComponent* component);

// Records the tool folder, creates the task folders and saves the controller's tasks to the task
// file and the driver tasks to the registry store. True when the task file was saved.
bool SaveRestartActions(ScanContext& context, FileTaskControl& fileController);

// The four tasks that take a driver found by the raw-disk scan out at the restart, for each raw
// result in order. True when at least one result got all four; a failure is reported and ends the
// list (the result code becomes at least kRunSetupFailure).
bool AddRawResultActions(ScanContext& context, BootTasksControlBase& controller);

}  // namespace veltrin
