// User hives for real: a hive file saved with RegSaveKeyW is the NTUSER.DAT of a profile that the
// ProfileList names, as for a user who is not logged on.
#include "UserHiveLoader.h"

#include "BootTasksControl.h"
#include "CleanupLog.h"
#include "CleanupTask.h"
#include "CleanupTestSupport.h"
#include "Privileges.h"
#include "TaskStore.h"

#include <gtest/gtest.h>

using namespace veltrin;
using namespace veltrin::test;

namespace {

const wchar_t kSid[] = L"S-1-5-21-1111-2222-3333-1001";
const wchar_t kSidWithoutHive[] = L"S-1-5-21-1111-2222-3333-1002";
const wchar_t kSidWithBadHive[] = L"S-1-5-21-1111-2222-3333-1003";
const wchar_t kSidWithoutProfile[] = L"S-1-5-21-1111-2222-3333-1004";
const wchar_t kSidWithEmptyHive[] = L"S-1-5-21-1111-2222-3333-1005";
const wchar_t kSidOnANetworkPath[] = L"S-1-5-21-1111-2222-3333-1006";
// Any code but success: how a load fails differs between Windows versions.
constexpr LONG kSomeFailure = -1;

class UserHives : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SetProcessPrivilege(L"SeBackupPrivilege", true));
        ASSERT_TRUE(SetProcessPrivilege(L"SeRestorePrivilege", true));
        // The user's registry: two keys to delete and one that stays.
        for (const wchar_t* key : {L"Hive\\Software\\Threat\\A\\Sub", L"Hive\\Software\\Threat\\B",
                                   L"Hive\\Software\\Stays"}) {
            keys.Create(key);
        }
        UniqueRegKey source;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\VeltrinCleanupTest\\Hive", 0,
                                KEY_READ, source.put()),
                  ERROR_SUCCESS);
        CreateDirectoryW((folder / L"user").c_str(), nullptr);
        ASSERT_EQ(RegSaveKeyW(source.get(), (folder / L"user\\NTUSER.DAT").c_str(), nullptr),
                  ERROR_SUCCESS);
        CreateDirectoryW((folder / L"nohive").c_str(), nullptr);
        CreateDirectoryW((folder / L"badhive").c_str(), nullptr);
        WriteFileBytes(folder / L"badhive\\NTUSER.DAT", "this is not a registry hive");
        CreateDirectoryW((folder / L"emptyhive").c_str(), nullptr);
        WriteFileBytes(folder / L"emptyhive\\NTUSER.DAT", "");
        Profile(kSid, L"user");
        Profile(kSidWithoutHive, L"nohive");
        Profile(kSidWithBadHive, L"badhive");
        Profile(kSidWithEmptyHive, L"emptyhive");
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE,
                                  (std::wstring(kProfileListKey) + L"\\" + kSidOnANetworkPath).c_str(),
                                  L"ProfileImagePath", REG_SZ, L"\\\\server\\share\\user",
                                  DWORD(sizeof L"\\\\server\\share\\user")),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        for (const wchar_t* sid :
             {kSid, kSidWithoutHive, kSidWithBadHive, kSidWithEmptyHive, kSidOnANetworkPath}) {
            RegDeleteKeyW(HKEY_LOCAL_MACHINE,
                          (std::wstring(kProfileListKey) + L"\\" + sid).c_str());
        }
    }

    // A ProfileList entry whose folder is written with %SystemDrive%, as Windows writes it.
    void Profile(const wchar_t* sid, const wchar_t* below) {
        const std::wstring path = L"%SystemDrive%" + (folder / below).substr(2);
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE,
                                  (std::wstring(kProfileListKey) + L"\\" + sid).c_str(),
                                  L"ProfileImagePath", REG_EXPAND_SZ, path.c_str(),
                                  DWORD((path.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    static bool Mounted(const wchar_t* sid) { return KeyExists(HKEY_USERS, sid); }

    ScratchRegistryKey keys;
    ScratchFolder folder;
};

}  // namespace

// A hive that cannot be mounted fails its task with the reason and leaves nothing mounted.
TEST_F(UserHives, OnlyAProfileHiveOfAUserIsMounted) {
    struct Case {
        const char* name;
        HKEY root;
        std::wstring sid;
        LONG result;
    };
    const Case cases[] = {
        {"another root", HKEY_LOCAL_MACHINE, kSid, ERROR_SUCCESS},
        {"the default user", HKEY_USERS, L".default", ERROR_SUCCESS},
        {"not a SID", HKEY_USERS, L"NotASid", ERROR_INVALID_SID},
        {"a classes key name", HKEY_USERS, std::wstring(kSid) + L"_Classes", ERROR_INVALID_SID},
        {"no profile", HKEY_USERS, kSidWithoutProfile, ERROR_FILE_NOT_FOUND},
        {"no NTUSER.DAT", HKEY_USERS, kSidWithoutHive, kSomeFailure},
        {"not a hive", HKEY_USERS, kSidWithBadHive, kSomeFailure},
        {"an empty NTUSER.DAT", HKEY_USERS, kSidWithEmptyHive, kSomeFailure},
        {"a network path", HKEY_USERS, kSidOnANetworkPath, kSomeFailure},
    };
    {
        UserHiveLoader hives;
        for (const Case& c : cases) {
            const LONG loaded = hives.load(c.root, c.sid + L"\\Software");
            const BootTaskComponent task(
                L"0", L"Threat", kCommandDeleteKey,
                (c.root == HKEY_USERS ? L"HKU\\" : L"HKLM\\") + c.sid + L"\\Software\\Threat",
                kTaskPending, {L"UNKNOWN"});
            if (c.result == kSomeFailure) {
                EXPECT_NE(loaded, ERROR_SUCCESS) << c.name;
                EXPECT_EQ(RunRegistryTask(task, hives), loaded) << c.name;
            } else {
                EXPECT_EQ(loaded, c.result) << c.name;
                if (c.result != ERROR_SUCCESS) {
                    EXPECT_EQ(RunRegistryTask(task, hives), c.result) << c.name;
                }
            }
            if (c.root == HKEY_USERS && c.sid != L".default") {
                EXPECT_FALSE(Mounted(c.sid.c_str())) << c.name;
            }
        }
        EXPECT_TRUE(hives.Mounted().empty());
        EXPECT_FALSE(Mounted(L".DEFAULT\\Software\\VeltrinNeverThere"));

        // Mounted once, in upper case, for every task of the user; a second mount would fail.
        std::wstring lower = kSid;
        lower[0] = L's';
        EXPECT_EQ(hives.load(HKEY_USERS, lower + L"/Software"), ERROR_SUCCESS);
        EXPECT_EQ(hives.load(HKEY_USERS, std::wstring(kSid) + L"\\Software"), ERROR_SUCCESS);
        EXPECT_EQ(hives.Mounted(), std::set<std::wstring>{kSid});
        EXPECT_TRUE(Mounted((std::wstring(kSid) + L"\\Software\\Stays").c_str()));

        // A task of the user works inside the mounted hive.
        const BootTaskComponent task(L"0", L"Threat", kCommandDeleteKey,
                                     std::wstring(L"HKU\\") + kSid + L"\\Software\\Threat\\A",
                                     kTaskPending, {L"UNKNOWN"});
        EXPECT_EQ(RunRegistryTask(task, hives), 0);
        EXPECT_FALSE(Mounted((std::wstring(kSid) + L"\\Software\\Threat\\A").c_str()));
        EXPECT_TRUE(Mounted((std::wstring(kSid) + L"\\Software\\Threat\\B").c_str()));
        EXPECT_EQ(hives.Mounted().size(), 1u);
    }
    EXPECT_FALSE(Mounted(kSid));
}

TEST_F(UserHives, TasksOfAUserWhoIsNotLoggedOnReachTheHiveFile) {
    ScratchFolder work;
    const std::wstring store = work / L"tasks.cfg";
    CleanupLog::Instance().Open(work / L"log.txt");
    ReadWriteBootTasks<FileTaskStore> control{FileTaskStore(store)};
    const std::wstring user = std::wstring(L"HKU\\") + kSid + L"\\Software\\";
    for (const std::wstring& location :
         {user + L"Threat\\A",
          std::wstring(L"HKU\\") + kSidWithoutProfile + L"\\Software\\Threat"}) {
        ASSERT_EQ(AddDeleteKeyTask(L"Threat", location, control), S_OK);
    }
    // Succeeds only with the hive mounted: a value is never set on a missing key.
    ASSERT_EQ(AddSetKeyValueStringTask(L"Threat", user + L"Stays\\Marker", L"set", control), S_OK);
    ASSERT_EQ(control.SaveTasks(false), S_OK);

    CCleanupTask task(store);
    task.ProcessServiceTasks();
    CleanupLog::Instance().Open(L"");
    // The user without a profile has no registry to clean here: that task is not done.
    std::vector<std::int32_t> statuses;
    for (const BootTaskComponent& done : control.GetTasks()) statuses.push_back(done.GetStatus());
    EXPECT_EQ(statuses, (std::vector<std::int32_t>{0, ERROR_FILE_NOT_FOUND, 0}));
    EXPECT_FALSE(Mounted(kSid));

    // Wine keeps a loaded hive in memory and does not write it back to its file when it is
    // unloaded, so the change cannot be read from NTUSER.DAT here; the test above shows the
    // delete inside the mounted hive.
}
