#include "TaskMerge.h"

#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace veltrin {

namespace {

// The tasks of a list by id, so that finding one does not walk the list: a merge of two lists
// stays linear in their length.
template <class List>
class TaskIndex {
public:
    // BootTaskComponent, const for a const list.
    using Task = std::remove_reference_t<decltype(std::declval<List&>()[0])>;

    explicit TaskIndex(List& list) : list_(list) {
        for (size_t i = 0; i < list.size(); ++i) positions_[list[i].GetId()].push_back(i);
    }
    // The task of the list that stands for the same stored task, or null.
    Task* Find(const BootTaskComponent& task) const {
        const auto found = positions_.find(task.GetId());
        if (found == positions_.end()) return nullptr;
        for (size_t i : found->second) {
            if (IsSameStoredTask(list_[i], task)) return &list_[i];
        }
        return nullptr;
    }

private:
    List& list_;
    std::unordered_map<std::wstring, std::vector<size_t>> positions_;
};

}  // namespace

bool IsSameStoredTask(const BootTaskComponent& a, const BootTaskComponent& b) {
    return a.GetId() == b.GetId() && a.GetThreatName() == b.GetThreatName() &&
           a.GetCommand() == b.GetCommand() && a.GetLocation() == b.GetLocation() &&
           a.GetParameters() == b.GetParameters();
}

BootTaskList MergeTaskChanges(BootTaskList current, const BootTaskList& ours,
                              const BootTaskList& base) {
    BootTaskList added;
    const TaskIndex<const BootTaskList> inBase(base);
    const TaskIndex<BootTaskList> inCurrent(current);
    for (const BootTaskComponent& task : ours) {
        const BootTaskComponent* asRead = inBase.Find(task);
        if (asRead == nullptr) {
            added.push_back(task);
            continue;
        }
        if (asRead->GetStatus() == task.GetStatus()) continue;
        if (BootTaskComponent* stored = inCurrent.Find(task)) {
            stored->SetStatus(task.GetStatus());
        }
    }
    current.insert(current.end(), added.begin(), added.end());
    return current;
}

}  // namespace veltrin
