#include "TaskMerge.h"

#include <algorithm>

namespace veltrin {

namespace {

// The task of the list that stands for the same stored task, or null.
template <class List>
auto FindSameTask(List& list, const BootTaskComponent& task) -> decltype(&list.front()) {
    const auto found = std::find_if(list.begin(), list.end(), [&](const BootTaskComponent& entry) {
        return IsSameStoredTask(entry, task);
    });
    return found == list.end() ? nullptr : &*found;
}

}  // namespace

bool IsSameStoredTask(const BootTaskComponent& a, const BootTaskComponent& b) {
    return a.GetId() == b.GetId() && a.GetThreatName() == b.GetThreatName() &&
           a.GetCommand() == b.GetCommand() && a.GetLocation() == b.GetLocation() &&
           a.GetParameters() == b.GetParameters();
}

BootTaskList MergeTaskChanges(BootTaskList current, const BootTaskList& ours,
                              const BootTaskList& base) {
    BootTaskList added;
    for (const BootTaskComponent& task : ours) {
        const BootTaskComponent* asRead = FindSameTask(base, task);
        if (asRead == nullptr) {
            added.push_back(task);
            continue;
        }
        if (asRead->GetStatus() == task.GetStatus()) continue;
        if (BootTaskComponent* stored = FindSameTask(current, task)) {
            stored->SetStatus(task.GetStatus());
        }
    }
    current.insert(current.end(), added.begin(), added.end());
    return current;
}

}  // namespace veltrin
