// The registry tasks run on a task store of their own against the real registry of the prefix;
// the statuses are read back from the store, the log from its file.
#include "CleanupTask.h"

#include "BootTasksControl.h"
#include "CleanupLog.h"
#include "CleanupTestSupport.h"
#include "RegistryDelete.h"
#include "TaskStore.h"
#include "UserHiveLoader.h"

#include <aclapi.h>
#include <gtest/gtest.h>

using namespace veltrin;
using namespace veltrin::test;

namespace {

using Controller = ReadWriteBootTasks<FileTaskStore>;

class CleanupRun : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CleanupLog::Instance().Open(logPath), S_OK); }
    void TearDown() override { CleanupLog::Instance().Open(L""); }

    Controller Control() { return Controller{FileTaskStore(store)}; }
    void Save(Controller& control) { ASSERT_EQ(control.SaveTasks(false), S_OK); }
    std::wstring Run() {
        CCleanupTask task(store);
        EXPECT_TRUE(task.ProcessServiceTasks());
        return ReadLogText(logPath);
    }
    std::vector<std::int32_t> Statuses() {
        std::vector<std::int32_t> statuses;
        for (const BootTaskComponent& task : Control().GetTasks()) {
            statuses.push_back(task.GetStatus());
        }
        return statuses;
    }
    std::wstring Value(const std::wstring& below, const wchar_t* name, DWORD* size = nullptr) {
        wchar_t text[256] = L"";
        DWORD bytes = sizeof text;
        if (RegGetValueW(HKEY_LOCAL_MACHINE,
                         (std::wstring(ScratchRegistryKey::kPath) + L"\\" + below).c_str(), name,
                         RRF_RT_REG_SZ, nullptr, text, &bytes) != ERROR_SUCCESS) {
            return L"(none)";
        }
        if (size != nullptr) *size = bytes;
        return text;
    }

    ScratchFolder folder;
    const std::wstring store = folder / L"tasks.cfg";
    const std::wstring logPath = folder / L"log.txt";
    ScratchRegistryKey keys;
};

BootTaskComponent Task(const wchar_t* command, const std::wstring& location,
                       BootTaskParameters parameters = {L"UNKNOWN"}) {
    return BootTaskComponent(kNewTaskId, L"Threat", command, location, kTaskPending,
                             std::move(parameters));
}

}  // namespace

TEST_F(CleanupRun, CarriesOutTheRegistryTasksAndLeavesTheOthers) {
    keys.Create(L"Gone\\Below\\Deeper", L"v");
    keys.Create(L"Values", L"Keep");
    auto control = Control();
    ASSERT_EQ(AddDeleteKeyTask(L"Threat", ScratchRegistryKey::Location(L"Gone"), control), S_OK);
    ASSERT_EQ(AddDeleteFileTask(L"Threat", folder / L"file.exe", control), S_OK);
    ASSERT_EQ(
        AddDeleteKeyValueTask(L"Threat", ScratchRegistryKey::Location(L"Values\\Keep"), control),
        S_OK);
    control.Tasks().back().SetStatus(0);
    ASSERT_EQ(AddSetKeyValueStringTask(L"Threat", ScratchRegistryKey::Location(L"Values\\Set"),
                                       L"text", control),
              S_OK);
    ASSERT_EQ(AddSetKeyValueStringTask(L"Threat", ScratchRegistryKey::Location(L"Values\\Blank"),
                                       L"", control),
              S_OK);
    Save(control);

    const std::wstring first =
        L"\r\nStart processing service tasks\r\n"
        L"Delete key '" +
        ScratchRegistryKey::Location(L"Gone") +
        L"' [SUCCESS]\r\n"
        L"Skip task '2' as already successfully processed\r\n"
        L"Modify key value '" +
        ScratchRegistryKey::Location(L"Values\\Set") +
        L"' [SUCCESS]\r\n"
        L"Modify key value '" +
        ScratchRegistryKey::Location(L"Values\\Blank") +
        L"' [SUCCESS]\r\n"
        L"Finished processing tasks\r\n";
    EXPECT_EQ(Run(), first);
    EXPECT_EQ(Statuses(), (std::vector<std::int32_t>{0, kTaskPending, 0, 0, 0}));
    EXPECT_FALSE(keys.Exists(L"Gone"));
    EXPECT_EQ(Value(L"Values", L"Keep"), L"x");
    EXPECT_EQ(Value(L"Values", L"Set"), L"text");
    DWORD blankSize = 0;
    EXPECT_EQ(Value(L"Values", L"Blank", &blankSize), L"");
    EXPECT_EQ(blankSize, 2u);

    // A status of 0 is final: a second run only says so.
    EXPECT_EQ(Run(), first +
                         L"\r\nStart processing service tasks\r\n"
                         L"Skip task '0' as already successfully processed\r\n"
                         L"Skip task '2' as already successfully processed\r\n"
                         L"Skip task '3' as already successfully processed\r\n"
                         L"Skip task '4' as already successfully processed\r\n"
                         L"Finished processing tasks\r\n");
}

TEST_F(CleanupRun, EachTaskGetsItsStatus) {
    keys.Create(L"Present", L"v");
    const std::wstring deep = [] {
        std::wstring path;
        for (int i = 0; i < 600; ++i) path += L"d\\";
        return path + L"v";
    }();
    struct Case {
        const char* name;
        BootTaskComponent task;
        std::int32_t status;
    };
    const BootTaskParameters three{L"k", L"v", L"text"};
    const Case cases[] = {
        {"a missing key is already deleted",
         Task(kCommandDeleteKey, ScratchRegistryKey::Location(L"Absent")), 0},
        {"a missing value is already deleted",
         Task(kCommandDeleteKeyValue, ScratchRegistryKey::Location(L"Present\\none")), 0},
        {"a value of a missing key is already deleted",
         Task(kCommandDeleteKeyValue, ScratchRegistryKey::Location(L"Absent\\v")), 0},
        {"a value is not set on a missing key",
         Task(kCommandSetKeyValueString, ScratchRegistryKey::Location(L"Absent\\v"), three), 2},
        {"two parameters",
         Task(kCommandSetKeyValueString, ScratchRegistryKey::Location(L"Present\\v"), {L"k", L"v"}),
         1},
        {"four parameters",
         Task(kCommandSetKeyValueString, ScratchRegistryKey::Location(L"Present\\v"),
              {L"k", L"v", L"t", L"u"}),
         1},
        {"a full hive name",
         Task(kCommandDeleteKey, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\VeltrinCleanupTest\\Present"), 3},
        {"a leading backslash",
         Task(kCommandDeleteKey, L"\\HKLM\\SOFTWARE\\VeltrinCleanupTest\\Present"), 3},
        {"a lower-case prefix",
         Task(kCommandDeleteKeyValue, L"hklm\\SOFTWARE\\VeltrinCleanupTest\\Present\\v"), 3},
        {"a whole hive is never deleted", Task(kCommandDeleteKey, L"HKLM\\"),
         ERROR_INVALID_PARAMETER},
        {"nor a user's whole hive", Task(kCommandDeleteKey, L"HKU\\S-1-5-21-1-2-3-1001\\"),
         ERROR_INVALID_PARAMETER},
        {"a key deeper than the registry allows",
         Task(kCommandSetKeyValueString, ScratchRegistryKey::Location(deep), three), -1},
    };
    UserHiveLoader hives;
    for (const Case& c : cases) {
        const std::int32_t status = RunRegistryTask(c.task, hives);
        if (c.status == -1) {
            EXPECT_NE(status, 0) << c.name;
        } else {
            EXPECT_EQ(status, c.status) << c.name;
        }
    }
    EXPECT_FALSE(keys.Exists(L"Absent"));
    EXPECT_EQ(Value(L"Present", L"v"), L"x");
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\VeltrinCleanupTest\\Present"));
    EXPECT_TRUE(hives.Mounted().empty());
}

TEST_F(CleanupRun, FailuresAreLoggedWithTheirCode) {
    auto control = Control();
    BootTaskList tasks{Task(kCommandDeleteKey, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\x"),
                       Task(kCommandSetKeyValueString, ScratchRegistryKey::Location(L"Absent\\v"),
                            {L"k", L"v", L"t"})};
    control.SetTasks(tasks);
    Save(control);
    EXPECT_EQ(Run(),
              L"\r\nStart processing service tasks\r\n"
              L"Delete key 'HKEY_LOCAL_MACHINE\\SOFTWARE\\x' [FAILURE] 3 \r\n"
              L"Modify key value '" +
                  ScratchRegistryKey::Location(L"Absent\\v") +
                  L"' [FAILURE] 2 \r\n"
                  L"Finished processing tasks\r\n");
    EXPECT_EQ(Statuses(), (std::vector<std::int32_t>{3, 2}));
    EXPECT_FALSE(keys.Exists(L"Absent"));
}

// Damaged stores: nothing valid is lost, nothing is invented.
TEST_F(CleanupRun, DamagedStoresKeepWhatTheyHold) {
    const std::wstring startAndFinish =
        L"\r\nStart processing service tasks\r\nFinished processing tasks\r\n";
    EXPECT_EQ(Run(), startAndFinish);
    EXPECT_FALSE(test::FileExists(store));

    for (const std::string& bytes : {std::string(), std::string("\x07\x00\x00", 3),
                                     std::string("\x10\x00\x00\x00garbage of no use", 21)}) {
        WriteFileBytes(store, bytes);
        CleanupLog::Instance().Open(L"");
        DeleteFileW(logPath.c_str());
        CleanupLog::Instance().Open(logPath);
        EXPECT_EQ(Run(), startAndFinish);
        EXPECT_EQ(ReadFileBytes(store), bytes);
    }

    // A valid task followed by a cut-off record: the task is run, the rest is kept as it was.
    keys.Create(L"Gone");
    auto control = Control();
    ASSERT_EQ(AddDeleteKeyTask(L"Threat", ScratchRegistryKey::Location(L"Gone"), control), S_OK);
    Save(control);
    const std::string cutOff("\xFF\xFF\xFF\x7F\x01\x02", 6);
    WriteFileBytes(store, ReadFileBytes(store) + cutOff);
    Run();
    EXPECT_FALSE(keys.Exists(L"Gone"));
    EXPECT_EQ(Statuses(), std::vector<std::int32_t>{0});
    const std::string after = ReadFileBytes(store);
    EXPECT_EQ(after.substr(after.size() - cutOff.size()), cutOff);
}

// Wine does not enforce registry DACLs, so the denied paths cannot be reached here; the grant
// itself is real and is read back.
TEST_F(CleanupRun, GrantDeleteAccessMakesTheCallerOwnerWithDeleteOnly) {
    keys.Create(L"Locked");
    const std::wstring path = std::wstring(ScratchRegistryKey::kPath) + L"\\Locked";
    ASSERT_TRUE(GrantDeleteAccess(HKEY_LOCAL_MACHINE, path));
    UniqueRegKey key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, READ_CONTROL, key.put()),
              ERROR_SUCCESS);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(reinterpret_cast<HANDLE>(key.get()), SE_REGISTRY_KEY,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor),
              ERROR_SUCCESS);
    UniqueLocalMemory ownedDescriptor(descriptor);
    std::vector<BYTE> tokenUser;
    ASSERT_EQ(GetCurrentUserSid(tokenUser), ERROR_SUCCESS);
    PSID self = reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid;
    EXPECT_TRUE(EqualSid(owner, self));
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 1);
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Mask, static_cast<ACCESS_MASK>(DELETE));
    EXPECT_TRUE(EqualSid(&ace->SidStart, self));
    key.reset();
    EXPECT_EQ(DeleteRegistryKey(HKEY_LOCAL_MACHINE, path), ERROR_SUCCESS);
}
