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

// Each test has its own scratch folder, holding a task store and a log, and its own scratch
// registry key. The log singleton is pointed at this test's log before the test and opened with an
// empty path afterwards, so no run writes into another test's file.
class CleanupRun : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CleanupLog::Instance().Open(logPath), S_OK); }
    void TearDown() override { CleanupLog::Instance().Open(L""); }

    // A new controller bound to this test's store file on each call, so every read sees the file
    // as it was last saved and never the computer's own store.
    Controller Control() { return Controller{FileTaskStore(store)}; }
    void Save(Controller& control) { ASSERT_EQ(control.SaveTasks(false), S_OK); }
    // The retry time defaults to 0, so a store that cannot be opened fails on the first try
    // instead of waiting 30 seconds. The returned text is the whole log file, so a second run's
    // text follows the first's.
    std::wstring Run(bool* complete = nullptr, DWORD storeRetryMilliseconds = 0) {
        CCleanupTask task(store, storeRetryMilliseconds);
        const bool done = task.ProcessServiceTasks();
        if (complete != nullptr) *complete = done;
        return ReadLogText(logPath);
    }
    // The statuses in store order, read back from the file through a fresh controller rather than
    // from any controller a test still holds.
    std::vector<std::int32_t> Statuses() {
        std::vector<std::int32_t> statuses;
        for (const BootTaskComponent& task : Control().GetTasks()) {
            statuses.push_back(task.GetStatus());
        }
        return statuses;
    }
    // Any failed read gives "(none)", so a missing value and an unreadable one look the same. The
    // size is set only on success and counts the terminating NUL: an empty string gives 2 bytes.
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

    // A registry link below the scratch key that points to another key below it (which need not
    // exist). Removed with the scratch key, which deletes links as links.
    void CreateLink(const std::wstring& below, const std::wstring& target) {
        UniqueRegKey link;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                  (std::wstring(ScratchRegistryKey::kPath) + L"\\" + below).c_str(),
                                  0, nullptr, REG_OPTION_CREATE_LINK, KEY_ALL_ACCESS, nullptr,
                                  link.put(), nullptr),
                  ERROR_SUCCESS);
        // A link value takes the native form of the path, and its length is written without a
        // terminating NUL.
        const std::wstring to = std::wstring(L"\\Registry\\Machine\\") +
                                ScratchRegistryKey::kPath + L"\\" + target;
        ASSERT_EQ(RegSetValueExW(link.get(), L"SymbolicLinkValue", 0, REG_LINK,
                                 reinterpret_cast<const BYTE*>(to.c_str()),
                                 DWORD(to.size() * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    // Declared before the two paths because they are initialised from it, and members are
    // initialised in declaration order.
    ScratchFolder folder;
    const std::wstring store = folder / L"tasks.cfg";
    const std::wstring logPath = folder / L"log.txt";
    ScratchRegistryKey keys;
};

// A pending task with a new id. The one-element default list is enough for the delete commands,
// which never look at parameters; a "SetKeyValueString" built with it gets status 1.
BootTaskComponent Task(const wchar_t* command, const std::wstring& location,
                       BootTaskParameters parameters = {L"UNKNOWN"}) {
    return BootTaskComponent(kNewTaskId, L"Threat", command, location, kTaskPending,
                             std::move(parameters));
}

}  // namespace

// The five tasks get ids 0 to 4 in the order added. The file task (id 1) is not a service command:
// it is neither logged nor changed, and stays pending.
TEST_F(CleanupRun, CarriesOutTheRegistryTasksAndLeavesTheOthers) {
    keys.Create(L"Gone\\Below\\Deeper", L"v");
    keys.Create(L"Values", L"Keep");
    auto control = Control();
    ASSERT_EQ(AddDeleteKeyTask(L"Threat", ScratchRegistryKey::Location(L"Gone"), control), S_OK);
    ASSERT_EQ(AddDeleteFileTask(L"Threat", folder / L"file.exe", control), S_OK);
    ASSERT_EQ(
        AddDeleteKeyValueTask(L"Threat", ScratchRegistryKey::Location(L"Values\\Keep"), control),
        S_OK);
    // Marks the "DeleteKeyValue" task as done before saving, so the run skips it and the value
    // "Keep" survives.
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
    // The skip line carries the task's id, '2'. The file task produces no line at all, because its
    // command finds no entry in the service command table.
    EXPECT_EQ(Run(), first);
    EXPECT_EQ(Statuses(), (std::vector<std::int32_t>{0, kTaskPending, 0, 0, 0}));
    EXPECT_FALSE(keys.Exists(L"Gone"));
    EXPECT_EQ(Value(L"Values", L"Keep"), L"x");
    EXPECT_EQ(Value(L"Values", L"Set"), L"text");
    DWORD blankSize = 0;
    // An empty text is still written as a value, holding only its terminator.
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
    // 600 levels of "d" is deeper than the registry allows; the expected status -1 below stands
    // for "any failure".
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
    // A set on a missing key gives 2 (file not found): unlike the delete commands, the set path
    // returns the error of opening the key unchanged.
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
        {"a whole hive is never deleted", Task(kCommandDeleteKey, L"HKLM\\"), ERROR_ACCESS_DENIED},
        {"nor a user's whole hive", Task(kCommandDeleteKey, L"HKU\\S-1-5-21-1-2-3-1001\\"),
         ERROR_ACCESS_DENIED},
        {"a key deeper than the registry allows",
         Task(kCommandSetKeyValueString, ScratchRegistryKey::Location(deep), three), -1},
    };
    UserHiveLoader hives;
    for (const Case& c : cases) {
        const std::int32_t status = RunRegistryTask(c.task, hives);
        // Checks only that the status is nonzero, since the exact code for a key that is too deep
        // is left to the registry.
        if (c.status == -1) {
            EXPECT_NE(status, 0) << c.name;
        } else {
            EXPECT_EQ(status, c.status) << c.name;
        }
    }
    EXPECT_FALSE(keys.Exists(L"Absent"));
    EXPECT_EQ(Value(L"Present", L"v"), L"x");
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\VeltrinCleanupTest\\Present"));
    // The HKU case is refused as a protected key before the loader is asked to mount anything, so
    // no user hive stays mounted.
    EXPECT_TRUE(hives.Mounted().empty());
}

// Each task does exactly what it names, or fails and touches nothing it does not name.
TEST_F(CleanupRun, DoesExactlyWhatTheTaskNamesOrFails) {
    // Keeps the NUL inside the string. A registry call that stopped there would see a shorter
    // name, for example deleting "Nul" itself instead of "Nul" followed by the rest.
    auto nul = [](const std::wstring& before, const std::wstring& after) {
        return before + L'\0' + after;
    };
    const std::wstring threatService = L"SYSTEM\\CurrentControlSet\\Services\\VeltrinTestThreat";
    KeyRemovedIfNew serviceKey{threatService.c_str()};
    struct Case {
        const char* name;
        BootTaskComponent task;
        std::int32_t status;
        // After each case, every key in "stay" must still exist and every key in "gone" must be
        // absent.
        std::vector<std::wstring> stay, gone;  // below the scratch key
    };
    const BootTaskParameters three{L"k", L"v", L"text"};
    // The order matters: "Nul\Child" must still exist when the leading-backslash case runs last,
    // and its location must not have been deleted by any earlier case.
    std::vector<Case> cases = {
        {"a NUL in a key", Task(kCommandDeleteKey, nul(ScratchRegistryKey::Location(L"Nul"), L"\\x")),
         ERROR_INVALID_PARAMETER, {L"Nul\\Child"}, {}},
        {"a NUL in a value name",
         Task(kCommandSetKeyValueString, nul(ScratchRegistryKey::Location(L"Nul\\name"), L"cut"),
              three),
         ERROR_INVALID_PARAMETER, {}, {}},
        {"a NUL in the text",
         Task(kCommandSetKeyValueString, ScratchRegistryKey::Location(L"Nul\\name"),
              {L"k", L"v", nul(L"te", L"xt")}),
         ERROR_INVALID_PARAMETER, {}, {}},
        {"a link below is deleted as a link, its target stays",
         Task(kCommandDeleteKey, ScratchRegistryKey::Location(L"Linked")), 0, {L"Target\\Kept"},
         {L"Linked"}},
        {"a dangling link below is deleted as a link",
         Task(kCommandDeleteKey, ScratchRegistryKey::Location(L"Dangling")), 0, {},
         {L"Dangling"}},
        {"the services of the system", Task(kCommandDeleteKey, L"HKLM\\SYSTEM\\CurrentControlSet\\Services"),
         ERROR_ACCESS_DENIED, {}, {}},
        {"a first-level key", Task(kCommandDeleteKey, L"HKLM\\SOFTWARE"), ERROR_ACCESS_DENIED, {}, {}},
        {"a protected key in lower case",
         Task(kCommandDeleteKey, L"hklm\\software\\microsoft\\windows nt\\currentversion\\winlogon"),
         ERROR_ACCESS_DENIED, {}, {}},
        {"the threat's own service", Task(kCommandDeleteKey, L"HKLM\\" + threatService), 0, {}, {}},
        {"a lower-case root", Task(kCommandDeleteKey, L"hklm\\SOFTWARE\\VeltrinCleanupTest\\Lower"), 0,
         {}, {L"Lower"}},
        {"forward slashes", Task(kCommandDeleteKey, L"HKLM/SOFTWARE/VeltrinCleanupTest/Slashed"), 0,
         {}, {L"Slashed"}},
        {"a full hive name",
         Task(kCommandDeleteKey, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\VeltrinCleanupTest\\Lower"),
         ERROR_BAD_PATHNAME, {}, {}},
        {"a leading backslash", Task(kCommandDeleteKey, L"\\HKLM\\SOFTWARE\\VeltrinCleanupTest\\Nul"),
         ERROR_BAD_PATHNAME, {L"Nul"}, {}},
    };
    // Created after the case list but before any case runs. "Before" and "Zafter" sort on either
    // side of "Link", so the deletion meets an ordinary key both before and after the link.
    keys.Create(L"Nul\\Child", L"v");
    keys.Create(L"Target\\Kept");
    keys.Create(L"Linked\\Before");
    CreateLink(L"Linked\\Link", L"Target");
    keys.Create(L"Linked\\Zafter");
    keys.Create(L"Dangling");
    CreateLink(L"Dangling\\Link", L"Missing");
    keys.Create(L"Lower");
    keys.Create(L"Slashed");
    {
        // A subkey makes the threat's service a tree, so its "DeleteKey" must remove children too.
        // It sits under Services, which is protected, yet it is not protected itself and gives 0.
        UniqueRegKey created;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (threatService + L"\\Parameters").c_str(), 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, created.put(), nullptr),
                  ERROR_SUCCESS);
    }
    UserHiveLoader hives;
    for (const Case& c : cases) {
        EXPECT_EQ(RunRegistryTask(c.task, hives), c.status) << c.name;
        for (const std::wstring& below : c.stay) EXPECT_TRUE(keys.Exists(below)) << c.name;
        for (const std::wstring& below : c.gone) EXPECT_FALSE(keys.Exists(below)) << c.name;
    }
    EXPECT_EQ(Value(L"Nul", L"name"), L"(none)");
    EXPECT_EQ(Value(L"Nul\\Child", L"v"), L"x");
    // The service key is gone, while Services and Winlogon, whose deletion was denied, are still
    // present.
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, threatService));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services"));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE,
                          L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon"));
}

TEST_F(CleanupRun, FailuresAreLoggedWithTheirCode) {
    auto control = Control();
    // "HKEY_LOCAL_MACHINE" is not one of the accepted root prefixes, so the task gets 161. The set
    // on a missing key gets 2.
    BootTaskList tasks{Task(kCommandDeleteKey, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\x"),
                       Task(kCommandSetKeyValueString, ScratchRegistryKey::Location(L"Absent\\v"),
                            {L"k", L"v", L"t"})};
    control.SetTasks(tasks);
    Save(control);
    // A failure line ends with the code, then a space, then CRLF.
    EXPECT_EQ(Run(),
              L"\r\nStart processing service tasks\r\n"
              L"Delete key 'HKEY_LOCAL_MACHINE\\SOFTWARE\\x' [FAILURE] 161 \r\n"
              L"Modify key value '" +
                  ScratchRegistryKey::Location(L"Absent\\v") +
                  L"' [FAILURE] 2 \r\n"
                  L"Finished processing tasks\r\n");
    EXPECT_EQ(Statuses(), (std::vector<std::int32_t>{161, 2}));
    EXPECT_FALSE(keys.Exists(L"Absent"));
}

// Damaged stores: nothing valid is lost, nothing is invented.
TEST_F(CleanupRun, DamagedStoresKeepWhatTheyHold) {
    // With no store file there are no tasks: the run logs only its start and finish and leaves no
    // store behind.
    const std::wstring startAndFinish =
        L"\r\nStart processing service tasks\r\nFinished processing tasks\r\n";
    EXPECT_EQ(Run(), startAndFinish);
    EXPECT_FALSE(test::FileExists(store));

    // Each damaged content is written in turn; the run must do nothing and must leave the bytes
    // exactly as written.
    for (const std::string& bytes : {std::string(), std::string("\x07\x00\x00", 3),
                                     std::string("\x10\x00\x00\x00garbage of no use", 21)}) {
        WriteFileBytes(store, bytes);
        // Closes the log, deletes it and reopens it, so that each run's text is compared on its
        // own.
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
    // A cut-off record appended after a valid task. The task is still carried out, and the tail
    // must survive the save unchanged.
    const std::string cutOff("\xFF\xFF\xFF\x7F\x01\x02", 6);
    WriteFileBytes(store, ReadFileBytes(store) + cutOff);
    Run();
    EXPECT_FALSE(keys.Exists(L"Gone"));
    EXPECT_EQ(Statuses(), std::vector<std::int32_t>{0});
    const std::string after = ReadFileBytes(store);
    EXPECT_EQ(after.substr(after.size() - cutOff.size()), cutOff);
}

// A store that is there but cannot be read is not "no tasks": nothing is done, the reason is
// logged and the run is not complete, so that the service and the boot components stay.
TEST_F(CleanupRun, AStoreHeldByAnotherProgramIsNotAnEmptyStore) {
    keys.Create(L"Gone");
    auto control = Control();
    ASSERT_EQ(AddDeleteKeyTask(L"Threat", ScratchRegistryKey::Location(L"Gone"), control), S_OK);
    Save(control);
    const std::string stored = ReadFileBytes(store);
    bool complete = true;
    {
        // Read access with read sharing only: the service's open fails with sharing violation 32
        // for as long as this handle lives.
        UniqueHandle held(CreateFileW(store.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held);
        // With 1000 ms the store is tried at 0, 500 and 1000 ms waited. The third failure meets
        // waited >= 1000 and is returned, then logged.
        const std::wstring log = Run(&complete, 1000);
        EXPECT_FALSE(complete);
        EXPECT_EQ(log.find(L"\r\nStart processing service tasks\r\nCannot read the task store (32: "),
                  0u);
        // 27 is the length of "Finished processing tasks" followed by CRLF: the run still logs its
        // finish.
        EXPECT_EQ(log.substr(log.size() - 27), L"Finished processing tasks\r\n");
    }
    EXPECT_TRUE(keys.Exists(L"Gone"));
    // A failed read leaves both the key and the store file untouched.
    EXPECT_EQ(ReadFileBytes(store), stored);

    // Released, the next run does the work; with nothing pending it is complete.
    Run(&complete);
    EXPECT_TRUE(complete);
    EXPECT_FALSE(keys.Exists(L"Gone"));
    EXPECT_EQ(Statuses(), std::vector<std::int32_t>{0});

    // A task that is still pending for the boot-time program keeps the run from being complete.
    auto more = Control();
    // The stored tasks are given to the controller first, so the new file task joins the done task
    // instead of standing alone.
    BootTaskList pending = more.GetTasks();
    more.SetTasks(pending);
    ASSERT_EQ(AddDeleteFileTask(L"Threat", folder / L"file.exe", more), S_OK);
    Save(more);
    Run(&complete);
    // Any pending task, whatever its command, makes the run incomplete, even though the service
    // has nothing to do here.
    EXPECT_FALSE(complete);
}

// Wine does not enforce registry DACLs, so the denied paths cannot be reached here; the grant
// itself is real and is read back.
TEST_F(CleanupRun, GrantDeleteAccessMakesTheCallerOwnerWithDeleteOnly) {
    keys.Create(L"Locked");
    const std::wstring path = std::wstring(ScratchRegistryKey::kPath) + L"\\Locked";
    // Must make the caller the key's owner and leave a DACL holding a single entry, which grants
    // DELETE to the caller.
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
    // The handle opened for reading the security is closed before the key is deleted.
    key.reset();
    EXPECT_EQ(DeleteRegistryKey(HKEY_LOCAL_MACHINE, path), ERROR_SUCCESS);
}
