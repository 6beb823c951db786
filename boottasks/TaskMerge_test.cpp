/*
 * Table tests of the merge: each case gives the store at save time, the writer's list and what the
 * writer read, and compares the result as "threat:status" pairs in order. A second test shows
 * which fields make two records the same stored task.
 */
#include "TaskMerge.h"

#include <gtest/gtest.h>

using namespace veltrin;

namespace {

// Location and the single parameter are derived from the threat name, so records with different
// threats also differ in those fields.
BootTaskComponent Stored(const wchar_t* id, const wchar_t* threat, std::int32_t status,
                         const wchar_t* command = kCommandDeleteFile) {
    return BootTaskComponent(id, threat, command, std::wstring(L"C:\\") + threat + L".exe", status,
                             {std::wstring(L"\\Device\\HarddiskVolume1\\") + threat + L".exe"});
}

// "threat:status" for each task, in order.
std::vector<std::wstring> Summary(const BootTaskList& list) {
    std::vector<std::wstring> summary;
    for (const BootTaskComponent& task : list) {
        summary.push_back(task.GetThreatName() + L":" + std::to_wstring(task.GetStatus()));
    }
    return summary;
}

struct MergeCase {
    const char* name;
    BootTaskList current;  // the store when the writer saves
    BootTaskList ours;     // the writer's list
    BootTaskList base;     // what the writer read
    std::vector<std::wstring> expected;
};

}  // namespace

TEST(TaskMerge, AppliesOnlyWhatTheWriterChanged) {
    const BootTaskComponent a = Stored(L"0", L"a", -1);
    const BootTaskComponent b = Stored(L"1", L"b", -1);
    // The id "-1" matches no task that was read, so the merge can only append this task.
    const BootTaskComponent fresh = Stored(L"-1", L"new", -1);
    // In the third case the writer changed b from -1 to 2 against its base, so the store's 5
    // becomes 2, while its a is unchanged and the 0 another writer stored stays. In the fourth, id
    // "0" now holds c, so a's new status has no match and is dropped.
    const MergeCase cases[] = {
        {"a new task joins tasks another writer added meanwhile",
         {a, Stored(L"1", L"other", -1)},
         {a, fresh},
         {a},
         {L"a:-1", L"other:-1", L"new:-1"}},
        {"a status set by this writer reaches the store",
         {a, b},
         {Stored(L"0", L"a", 0), b},
         {a, b},
         {L"a:0", L"b:-1"}},
        {"a status another writer set is not overwritten by a stale copy",
         {Stored(L"0", L"a", 0), Stored(L"1", L"b", 5)},
         {a, Stored(L"1", L"b", 2)},
         {a, b},
         {L"a:0", L"b:2"}},
        {"a task no longer stored (reset meanwhile) takes its status with it",
         {Stored(L"0", L"c", -1)},
         {Stored(L"0", L"a", 0), fresh},
         {a},
         {L"c:-1", L"new:-1"}},
        {"tasks from elsewhere are all new",
         {a},
         {Stored(L"0", L"x", -1), Stored(L"1", L"y", 3)},
         {},
         {L"a:-1", L"x:-1", L"y:3"}},
        {"nothing changed keeps the store as it is",
         {Stored(L"0", L"a", 0), b},
         {a, b},
         {a, b},
         {L"a:0", L"b:-1"}},
        {"an empty store takes the writer's new tasks", {}, {fresh}, {}, {L"new:-1"}},
    };
    for (const MergeCase& c : cases) {
        EXPECT_EQ(Summary(MergeTaskChanges(c.current, c.ours, c.base)), c.expected) << c.name;
    }
}

TEST(TaskMerge, TheSameStoredTaskMatchesOnIdAndContent) {
    const BootTaskComponent a = Stored(L"0", L"a", -1);
    // Status is not part of the match (7 against -1 still matches), while a different id, threat,
    // command or parameter list each breaks it.
    EXPECT_TRUE(IsSameStoredTask(a, Stored(L"0", L"a", 7)));
    EXPECT_FALSE(IsSameStoredTask(a, Stored(L"1", L"a", -1)));
    EXPECT_FALSE(IsSameStoredTask(a, Stored(L"0", L"b", -1)));
    EXPECT_FALSE(IsSameStoredTask(a, Stored(L"0", L"a", -1, kCommandDeleteDir)));
    BootTaskComponent otherParameters(L"0", L"a", kCommandDeleteFile, L"C:\\a.exe", -1, {L"x"});
    EXPECT_FALSE(IsSameStoredTask(a, otherParameters));
}
