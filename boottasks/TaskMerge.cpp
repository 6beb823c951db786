#include "TaskMerge.h"

#include <unordered_map>

namespace veltrin {

namespace {

// The positions of a list's tasks by id, so that a merge looks each task up once instead of
// walking the list for it: a store of many tasks merges in time linear in its size. Ids are unique
// in a list read from a store; where they repeat (tasks not read from a store), the first same
// task wins, as a walk from the front would find it.
class TasksById {
public:
    static constexpr size_t kNone = ~size_t{0};

    explicit TasksById(const BootTaskList& list) : list_(list) {
        byId_.reserve(list.size());
        for (size_t i = 0; i < list.size(); ++i) byId_.emplace(list[i].GetId(), i);
    }

    // The position of the task that stands for the same stored task, or kNone.
    size_t Find(const BootTaskComponent& task) const {
        size_t first = kNone;
        const auto range = byId_.equal_range(task.GetId());
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second < first && IsSameStoredTask(list_[it->second], task)) first = it->second;
        }
        return first;
    }

private:
    const BootTaskList& list_;
    std::unordered_multimap<std::wstring, size_t> byId_;
};

}  // namespace

bool IsSameStoredTask(const BootTaskComponent& a, const BootTaskComponent& b) {
    return a.GetId() == b.GetId() && a.GetThreatName() == b.GetThreatName() &&
           a.GetCommand() == b.GetCommand() && a.GetLocation() == b.GetLocation() &&
           a.GetParameters() == b.GetParameters();
}

BootTaskList MergeTaskChanges(BootTaskList current, const BootTaskList& ours,
                              const BootTaskList& base) {
    const TasksById baseById(base);
    const TasksById currentById(current);
    BootTaskList added;
    for (const BootTaskComponent& task : ours) {
        const size_t asRead = baseById.Find(task);
        if (asRead == TasksById::kNone) {
            added.push_back(task);
            continue;
        }
        if (base[asRead].GetStatus() == task.GetStatus()) continue;
        const size_t stored = currentById.Find(task);
        if (stored != TasksById::kNone) current[stored].SetStatus(task.GetStatus());
    }
    current.insert(current.end(), added.begin(), added.end());
    return current;
}

}  // namespace veltrin
