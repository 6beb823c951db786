// How a writer's changes join the task store as another writer may have left it. Every writer
// (the scan, the boot-time program, the clean-up service) reads the store, works for a while and
// saves; in between another writer may have added tasks or written statuses. A save therefore
// takes the store as it is now and applies only what this writer changed against what it read:
// the tasks it added, and the statuses it set. Pure code: no Windows calls.
#pragma once

#include "BootTaskComponent.h"

namespace veltrin {

// True when both records stand for the same stored task: same id and the same threat name,
// command, location and parameters. The status is not compared.
bool IsSameStoredTask(const BootTaskComponent& a, const BootTaskComponent& b);

// Applies the writer's changes to the current content of the store:
// - a task of `ours` that is also in `base` (what the writer read from this store) with another
//   status sets that status on the same task of `current`; if the store no longer holds it (the
//   tasks were reset meanwhile), the status is dropped with it;
// - a task of `ours` that is in `base` with the status it had there is left as `current` has it;
// - every other task of `ours` (a new one, or one read from elsewhere) is appended, in order.
// Returns the list to store.
BootTaskList MergeTaskChanges(BootTaskList current, const BootTaskList& ours,
                              const BootTaskList& base);

}  // namespace veltrin
