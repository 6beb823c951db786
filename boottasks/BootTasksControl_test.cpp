/*
 * Checks the task factories, the save mutex's DACL and the save protocol against a FileTaskStore
 * in a scratch folder. The ControllerSave fixture keeps the machine's "BootExecute" value and puts
 * it back. It also gives the tool key a "Path" value before each test and removes the clean-up
 * service after it, so the tests need write access to HKEY_LOCAL_MACHINE. The concurrency test
 * pairs a store whose grant hook blocks with a helper executable that saves from a second process.
 */
#include "BootTasksControl.h"

#include "BootTasksTestSupport.h"
#include "RegistryValues.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace veltrin;
using namespace veltrin::testing;

namespace {

using Strings = std::vector<std::wstring>;
using Controller = ReadWriteBootTasks<FileTaskStore>;

// Gives the NT device name of drive C:; the buffer starts empty, so a failed query gives an empty
// string.
std::wstring DeviceOfC() {
    wchar_t target[MAX_PATH] = L"";
    QueryDosDeviceW(L"C:", target, MAX_PATH);
    return target;
}

// Returns the runtime_error text, or "(no exception)" so that a call that does not throw fails the
// comparison visibly; other exception types pass through.
std::string Message(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

}  // namespace

TEST(TaskFactories, FileAndDriverTasksCarryTheDevicePath) {
    Controller control;
    const std::wstring device = DeviceOfC() + L"\\dir\\a.exe";
    EXPECT_EQ(device, L"\\Device\\HarddiskVolume1\\dir\\a.exe");
    // The "\\?\" form and the plain form reach the same device path, while the location is kept as
    // given (checked below).
    ASSERT_EQ(AddDeleteFileTask(L"T", L"\\\\?\\C:\\dir\\a.exe", control), S_OK);
    ASSERT_EQ(AddDeleteFileTask(L"T", L"C:\\dir\\a.exe", control), S_OK);
    ASSERT_EQ(AddDeleteDirTask(L"T", L"C:\\dir\\a.exe", control), S_OK);
    ASSERT_EQ(AddRenameFileTask(L"T", L"C:\\x\\drv.sys", L"drv.sys.SHS", control), S_OK);
    // Delete, folder and rename tasks leave the driver flag clear; only the driver factory sets
    // it.
    EXPECT_FALSE(control.DriverTaskAdded());
    ASSERT_EQ(AddDriverDeleteDriverKeyTask(L"T", L"C:\\dir\\a.exe", control), S_OK);
    EXPECT_TRUE(control.DriverTaskAdded());

    const BootTaskList& tasks = control.Tasks();
    ASSERT_EQ(tasks.size(), 5u);
    const Strings commands{kCommandDeleteFile, kCommandDeleteFile, kCommandDeleteDir,
                           kCommandRenameFile, kCommandDriverDeleteDriverKey};
    for (size_t i = 0; i < tasks.size(); ++i) {
        EXPECT_EQ(tasks[i].GetId(), L"-1");
        EXPECT_EQ(tasks[i].GetStatus(), -1);
        EXPECT_EQ(tasks[i].GetThreatName(), L"T");
        EXPECT_EQ(tasks[i].GetCommand(), commands[i]);
    }
    EXPECT_EQ(tasks[0].GetLocation(), L"\\\\?\\C:\\dir\\a.exe");
    EXPECT_EQ(tasks[0].GetParameters(), Strings{device});
    EXPECT_EQ(tasks[1].GetParameters(), Strings{device});
    // A rename carries two parameters: the device path of the file and the new name unchanged.
    EXPECT_EQ(tasks[3].GetParameters(), (Strings{DeviceOfC() + L"\\x\\drv.sys", L"drv.sys.SHS"}));
}

TEST(TaskFactories, FailuresAddNothing) {
    Controller control;
    const HRESULT notFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(AddDeleteFileTask(L"T", L"", control), notFound);
    EXPECT_EQ(AddDeleteDirTask(L"T", L"", control), notFound);
    // The empty new name is caught by the first check of AddFileTask, so it gives not-found rather
    // than invalid-name.
    EXPECT_EQ(AddRenameFileTask(L"T", L"C:\\a", L"", control), notFound);
    EXPECT_EQ(AddRenameFileTask(L"T", L"", L"b", control), notFound);
    EXPECT_EQ(AddDriverDeleteDriverKeyTask(L"T", L"", control), notFound);
    // The ".." case shows the protection applies to the folder the path resolves to, here
    // C:\windows.
    for (const wchar_t* folder :
         {L"C:\\", L"\\\\?\\C:\\", L"C:\\windows", L"C:\\dir\\..\\windows"}) {
        EXPECT_EQ(AddDeleteDirTask(L"T", folder, control), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    }
    // A new name is a file name for the file's own folder.
    for (const wchar_t* newName : {L"C:\\victim\\keep.txt", L"..\\x.sys", L"sub/x.sys", L"C:x.sys",
                                   L"x.sys:stream", L"..", L"."}) {
        // Each name has a folder, drive, separator, stream or dot-only form that IsBareFileName
        // must refuse.
        EXPECT_EQ(AddRenameFileTask(L"T", L"C:\\x\\drv.sys", newName, control),
                  HRESULT_FROM_WIN32(ERROR_INVALID_NAME))
            << newName;
    }
    // A NUL would cut the text that Windows calls see: the task would name another item.
    const std::wstring nul(1, L'\0');
    const HRESULT invalid = HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
    EXPECT_EQ(AddDeleteFileTask(L"T", L"C:\\x\\innocent.txt" + nul + L".evil", control), invalid);
    // With a NUL in the new name, AddFileTask skips the name check, so the task reaches Append and
    // is refused there with 0x80070057 rather than 0x8007007B.
    EXPECT_EQ(AddRenameFileTask(L"T", L"C:\\x\\drv.sys", L"drv.sys" + nul + L".SHS", control),
              invalid);
    // This location is outside HKLM\SYSTEM and would get "UNKNOWN" parameters, yet the NUL in the
    // location still refuses the task.
    EXPECT_EQ(AddDeleteKeyTask(L"T", L"HKLM\\SOFTWARE\\X\\" + nul + L"\\Nothing", control),
              invalid);
    EXPECT_EQ(AddSetKeyValueStringTask(L"T", L"HKLM\\SYSTEM\\X\\v" + nul + L"w", L"t", control),
              invalid);
    EXPECT_EQ(AddSetKeyValueStringTask(L"T", L"HKLM\\SYSTEM\\X\\v", L"t" + nul, control), invalid);
    EXPECT_LT(AddDeleteFileTask(L"T", L"relative\\a.exe", control), 0);
    EXPECT_LT(AddDriverDeleteDriverKeyTask(L"T", L"\\\\server\\share\\d.sys", control), 0);
    // The failed driver task above did not mark the controller: MarkDriverTaskAdded runs only
    // after success.
    EXPECT_FALSE(control.DriverTaskAdded());
    for (const wchar_t* location : {L"HKLMX\\SYSTEM\\abc", L"HKEY_LOCAL_MACHINE\\SYSTEM\\abc"}) {
        // The HRESULT is dropped and only the exception text counts. Both a root with extra
        // letters and the spelled-out root name are refused.
        EXPECT_EQ(Message([&] { AddDeleteKeyTask(L"T", location, control); }),
                  "RegKey format is not supported");
    }
    // A key whose loss stops Windows never becomes a task, nor a value name cut by a NUL.
    EXPECT_EQ(AddDeleteKeyTask(L"T", L"hklm\\SYSTEM\\CurrentControlSet\\Services", control),
              HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(AddDeleteKeyValueTask(L"T", L"HKCU\\Run\\a" + nul + L"b", control), invalid);
    // A trailing "/" throws, as does a location with no value name below the key.
    EXPECT_EQ(Message([&] { AddDeleteKeyValueTask(L"T", L"HKLM\\SYSTEM\\Setup/", control); }),
              "RegKey format is incorrect");
    EXPECT_EQ(Message([&] { AddSetKeyValueStringTask(L"T", L"HKLM\\SYSTEM", L"v", control); }),
              "RegKey format is incorrect");
    EXPECT_TRUE(control.Tasks().empty());
}

// The cases cover four behaviours. Key case is kept in the NT form ("system"), and keys outside
// HKLM\SYSTEM map to "UNKNOWN". An empty value text becomes kBlankMarker, and the same key can be
// added twice.
TEST(TaskFactories, RegistryTasksCarryTheNtForms) {
    Controller control;
    ASSERT_EQ(AddDeleteKeyTask(L"T", L"HKLM\\system\\CurrentControlSet\\Services\\abc", control),
              S_OK);
    ASSERT_EQ(AddDeleteKeyTask(L"T", L"HKLM\\SOFTWARE\\abc", control), S_OK);
    ASSERT_EQ(AddDeleteKeyTask(L"T", L"HKCU\\Software\\abc", control), S_OK);
    ASSERT_EQ(AddDeleteKeyValueTask(L"T", L"HKLM\\SYSTEM\\Setup\\Upgrade", control), S_OK);
    ASSERT_EQ(AddSetKeyValueStringTask(L"T", L"HKLM\\SYSTEM\\Setup\\Upgrade", L"", control), S_OK);
    ASSERT_EQ(AddSetKeyValueStringTask(L"T", L"HKCU\\Run\\x", L"text", control), S_OK);
    // No duplicate check.
    ASSERT_EQ(AddDeleteKeyTask(L"T", L"HKLM\\SOFTWARE\\abc", control), S_OK);
    const BootTaskList& tasks = control.Tasks();
    ASSERT_EQ(tasks.size(), 7u);
    EXPECT_EQ(tasks[0].GetParameters(),
              Strings{L"\\REGISTRY\\Machine\\system\\CurrentControlSet\\Services\\abc"});
    EXPECT_EQ(tasks[1].GetParameters(), Strings{L"UNKNOWN"});
    EXPECT_EQ(tasks[2].GetParameters(), Strings{L"UNKNOWN"});
    EXPECT_EQ(tasks[3].GetCommand(), kCommandDeleteKeyValue);
    EXPECT_EQ(tasks[3].GetParameters(),
              (Strings{L"\\REGISTRY\\Machine\\SYSTEM\\Setup", L"Upgrade"}));
    EXPECT_EQ(tasks[4].GetCommand(), kCommandSetKeyValueString);
    EXPECT_EQ(tasks[4].GetParameters(),
              (Strings{L"\\REGISTRY\\Machine\\SYSTEM\\Setup", L"Upgrade", kBlankMarker}));
    EXPECT_EQ(tasks[5].GetParameters(), (Strings{L"UNKNOWN", L"UNKNOWN", L"text"}));
}

// Checks both DACL shapes: the entries come in the order Administrators, then LOCAL SERVICE, and
// each allows 0x001FFFFF, which is STANDARD_RIGHTS_ALL | SPECIFIC_RIGHTS_ALL.
TEST(SaveMutex, DaclGrantsAdministratorsAndLocalService) {
    for (bool withLocalService : {true, false}) {
        std::vector<BYTE> acl = BuildSaveMutexDacl(withLocalService);
        PACL dacl = reinterpret_cast<PACL>(acl.data());
        ASSERT_TRUE(IsValidAcl(dacl));
        EXPECT_EQ(dacl->AclRevision, ACL_REVISION);
        ASSERT_EQ(dacl->AceCount, withLocalService ? 2 : 1);
        const std::vector<BYTE> sids[] = {WellKnownSid(WinBuiltinAdministratorsSid),
                                          WellKnownSid(WinLocalServiceSid)};
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            ACCESS_ALLOWED_ACE* ace = nullptr;
            ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
            EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
            EXPECT_EQ(ace->Header.AceFlags, 0);
            EXPECT_EQ(ace->Mask, 0x001FFFFFu);
            EXPECT_TRUE(EqualSid(&ace->SidStart, const_cast<BYTE*>(sids[i].data())));
        }
    }
    // The second controller opens the mutex the first created. OpenMutexW needs a handle still
    // open and a process token in one of the two groups the DACL allows.
    Controller first;
    Controller second;  // opens the existing mutex
    UniqueHandle opened(OpenMutexW(SYNCHRONIZE, FALSE, kSaveMutexName));
    EXPECT_TRUE(opened);
}

namespace {

// The Session Manager's "BootExecute" as it was before a test, put back afterwards.
class SavedBootExecute {
public:
    // Queries once with no buffer to learn the size and type, then reads the data, so the
    // destructor can write it back byte for byte with its original type.
    SavedBootExecute() {
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_ALL_ACCESS, key_.put());
        DWORD size = 0;
        existed_ = RegQueryValueExW(key_.get(), L"BootExecute", nullptr, &type_, nullptr, &size) ==
                   ERROR_SUCCESS;
        data_.resize(size);
        if (existed_) {
            RegQueryValueExW(key_.get(), L"BootExecute", nullptr, &type_, data_.data(), &size);
        }
    }
    // A value that did not exist before the test is deleted instead of written back.
    ~SavedBootExecute() {
        if (existed_) {
            RegSetValueExW(key_.get(), L"BootExecute", 0, type_, data_.data(),
                           static_cast<DWORD>(data_.size()));
        } else {
            RegDeleteValueW(key_.get(), L"BootExecute");
        }
    }
    HKEY Key() const { return key_.get(); }
    Strings Entries() const {
        MultiString entries;
        entries.Query(key_.get(), L"BootExecute");
        return entries.Strings();
    }
    void Set(const Strings& entries) {
        MultiString list;
        for (const auto& entry : entries) list << entry;
        ASSERT_EQ(list.Store(key_.get(), L"BootExecute"), S_OK);
    }

private:
    UniqueRegKey key_;
    bool existed_ = false;
    DWORD type_ = REG_MULTI_SZ;
    std::vector<BYTE> data_;
};

class ControllerSave : public ::testing::Test {
protected:
    // Writes a REG_SZ "Path" of "C:\tool" under the tool key; sizeof folder counts the terminating
    // NUL, as REG_SZ data should.
    void SetUp() override {
        UniqueRegKey tool;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kToolKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        tool.put(), nullptr);
        const wchar_t folder[] = L"C:\\tool";
        RegSetValueExW(tool.get(), L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder),
                       sizeof folder);
    }
    // Saves with registration install the clean-up service; it is removed after every test.
    void TearDown() override { RemoveCleanupService(); }

    // Adds a file task "b" and then a registry task "a"; the later checks compare against this
    // store order.
    void AddTwoTasks(BootTasksControlBase& control) {
        ASSERT_EQ(AddDeleteFileTask(L"b", L"C:\\b.exe", control), S_OK);
        ASSERT_EQ(AddDeleteKeyTask(L"a", L"HKLM\\SYSTEM\\a", control), S_OK);
    }
    BootTaskList Stored() {
        BootTaskList list;
        FileTaskStore(storePath).LoadComponents(list);
        return list;
    }

    test::KeyRemovedIfNew tool{L"SOFTWARE\\Veltrin"};
    test::KeyRemovedIfNew configuration{L"SYSTEM\\CurrentControlSet\\Services\\PXRService"};
    test::KeyRemovedIfNew driver{kBootDriverKey};
    SavedBootExecute bootExecute;
    test::ScratchFolder folder;
    // Declared after folder, so the scratch folder is initialized before the path is built from
    // it.
    std::wstring storePath = folder / L"VeltrinBootTasks.cfg";
};

}  // namespace

// With no tasks, SaveLocked returns before the store callback: no file, no BootExecute change and
// no service.
TEST_F(ControllerSave, AnEmptyListChangesNothing) {
    bootExecute.Set({L"autocheck autochk *"});
    Controller control{FileTaskStore(storePath)};
    EXPECT_EQ(control.SaveTasks(true), S_OK);
    EXPECT_FALSE(FileExists(storePath));
    EXPECT_EQ(bootExecute.Entries(), Strings{L"autocheck autochk *"});
    EXPECT_FALSE(IsCleanupServiceInstalled());
}

TEST_F(ControllerSave, SavingRegistersTheBootComponentsOnce) {
    // Look-alike entries do not count as ours, so the exact entry is appended after them.
    bootExecute.Set({L"autocheck autochk *", L"pxrboottasks", L"PXRBootTasks /x"});
    Controller control{FileTaskStore(storePath)};
    AddTwoTasks(control);
    ASSERT_EQ(control.SaveTasks(true), S_OK);
    EXPECT_TRUE(control.Tasks().empty());
    EXPECT_EQ(ThreatNames(Stored()), (Strings{L"b", L"a"}));
    const Strings registered{L"autocheck autochk *", L"pxrboottasks", L"PXRBootTasks /x",
                             L"PXRBootTasks"};
    EXPECT_EQ(bootExecute.Entries(), registered);
    EXPECT_TRUE(IsCleanupServiceInstalled());

    // A second save with nothing added does nothing; a save of new tasks adds them to the store
    // and no second entry.
    EXPECT_EQ(control.SaveTasks(true), S_OK);
    EXPECT_EQ(ThreatNames(Stored()), (Strings{L"b", L"a"}));
    ASSERT_EQ(AddDeleteFileTask(L"c", L"C:\\c.exe", control), S_OK);
    ASSERT_EQ(control.SaveTasks(true), S_OK);
    // The new task c is merged after the stored b and a. BootExecute already holds the exact
    // entry, so it gets no second copy.
    EXPECT_EQ(ThreatNames(Stored()), (Strings{L"b", L"a", L"c"}));
    EXPECT_EQ(bootExecute.Entries(), registered);
}

TEST_F(ControllerSave, AMissingBootExecuteIsCreated) {
    RegDeleteValueW(bootExecute.Key(), L"BootExecute");
    Controller control{FileTaskStore(storePath)};
    AddTwoTasks(control);
    ASSERT_EQ(control.SaveTasks(true), S_OK);
    EXPECT_EQ(bootExecute.Entries(), Strings{L"PXRBootTasks"});
}

// The uninstall takes out exactly the entries equal to ours; the system's and look-alikes stay in
// their order, and a value without our entry is not rewritten.
TEST_F(ControllerSave, RemovingTheBootExecuteEntryKeepsEveryOtherEntry) {
    const struct {
        Strings before, after;
    } cases[] = {
        {{L"PXRBootTasks"}, {}},
        {{L"autocheck autochk *", L"PXRBootTasks", L"other"}, {L"autocheck autochk *", L"other"}},
        {{L"PXRBootTasks", L"pxrboottasks", L"PXRBootTasks /x", L"PXRBootTasks"},
         {L"pxrboottasks", L"PXRBootTasks /x"}},
        {{L"autocheck autochk *"}, {L"autocheck autochk *"}},
    };
    // The third case removes both exact copies while keeping the case and suffix look-alikes in
    // order; the last case leaves a value without our entry unchanged.
    for (const auto& c : cases) {
        bootExecute.Set(c.before);
        BootTasksControlBase::RemoveBootExecuteEntry();
        EXPECT_EQ(bootExecute.Entries(), c.after) << c.before.size() << " entries before";
    }
    // No value at all: nothing to do, nothing created.
    RegDeleteValueW(bootExecute.Key(), L"BootExecute");
    BootTasksControlBase::RemoveBootExecuteEntry();
    EXPECT_EQ(
        RegQueryValueExW(bootExecute.Key(), L"BootExecute", nullptr, nullptr, nullptr, nullptr),
        ERROR_FILE_NOT_FOUND);
}

// A non-registering save still clears the driver flag, because SaveLocked clears it whenever the
// store save succeeded and no registration failed.
TEST_F(ControllerSave, WithoutRegistrationOnlyTheStoreIsWritten) {
    bootExecute.Set({L"autocheck autochk *"});
    Controller control{FileTaskStore(storePath)};
    AddTwoTasks(control);
    ASSERT_EQ(AddDriverDeleteDriverKeyTask(L"d", L"C:\\d.sys", control), S_OK);
    ASSERT_EQ(control.SaveTasks(false), S_OK);
    EXPECT_EQ(Stored().size(), 3u);
    EXPECT_FALSE(control.DriverTaskAdded());
    EXPECT_EQ(bootExecute.Entries(), Strings{L"autocheck autochk *"});
    EXPECT_FALSE(IsCleanupServiceInstalled());
}

TEST_F(ControllerSave, AFailedDriverSetupIsReturnedAfterTheTasksAreStored) {
    // An existing boot driver key would let the driver setup succeed, so the failure case cannot
    // run.
    if (test::KeyExists(HKEY_LOCAL_MACHINE, kBootDriverKey))
        GTEST_SKIP() << "boot driver installed";
    Controller control{FileTaskStore(storePath)};
    ASSERT_EQ(AddDriverDeleteDriverKeyTask(L"d", L"C:\\d.sys", control), S_OK);
    // With no boot driver key, the driver setup fails with 0x80070002 after the store save. The
    // task is stored and the list emptied, but the flag stays set.
    EXPECT_EQ(control.SaveTasks(true), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(control.Tasks().empty());
    EXPECT_TRUE(control.DriverTaskAdded());
    EXPECT_EQ(Stored().size(), 1u);

    // With the driver installed the next save enables it.
    UniqueRegKey driverKey;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBootDriverKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    driverKey.put(), nullptr);
    // The flag from the failed save is still set, so this save configures the driver, now that the
    // key is present, and then clears the flag.
    ASSERT_EQ(AddDeleteFileTask(L"e", L"C:\\e.exe", control), S_OK);
    EXPECT_EQ(control.SaveTasks(true), S_OK);
    EXPECT_FALSE(control.DriverTaskAdded());
}

TEST_F(ControllerSave, AFailedStoreSaveKeepsTheList) {
    Controller control{FileTaskStore(folder / L"missing\\VeltrinBootTasks.cfg")};
    AddTwoTasks(control);
    // The store's folder is missing, so the store save fails and SaveLocked returns before
    // clearing the list or registering.
    EXPECT_EQ(control.SaveTasks(true), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(control.Tasks().size(), 2u);
    EXPECT_FALSE(IsCleanupServiceInstalled());
    // An exception passes out after the mutex is given back: another save can take it.
    Controller throwing{FileTaskStore(storePath)};
    // The factory accepts an empty threat name; the test expects the store's save to throw for it.
    ASSERT_EQ(AddDeleteFileTask(L"", L"C:\\x.exe", throwing), S_OK);
    EXPECT_THROW(throwing.SaveTasks(false), std::runtime_error);
    EXPECT_EQ(throwing.Tasks().size(), 1u);
    Controller other{FileTaskStore(storePath)};
    AddTwoTasks(other);
    EXPECT_EQ(other.SaveTasks(false), S_OK);
}

TEST_F(ControllerSave, TheRegistryStoreTakesTheFilePositionsOfDriverTasks) {
    Controller files{FileTaskStore(storePath)};
    AddTwoTasks(files);
    ASSERT_EQ(AddDriverDeleteDriverKeyTask(L"d", L"C:\\d.sys", files), S_OK);
    ASSERT_EQ(files.SaveTasks(false), S_OK);
    ReadWriteBootTasks<RegistryTaskStore> registry;
    // The read of the file store runs as the prepare step inside the mutex hold.
    ASSERT_EQ(registry.SaveTasksOf([&] { return files.GetTasks(); }, false), S_OK);
    const BootTaskList copies = registry.GetTasks();
    ASSERT_EQ(copies.size(), 1u);
    // Only the driver task is kept, with id "2": its position in the file store after b (0) and a
    // (1).
    EXPECT_EQ(copies[0].GetId(), L"2");
    EXPECT_EQ(copies[0].GetThreatName(), L"d");
    registry.GetPersistence().DeleteComponents();
}

TEST_F(ControllerSave, ResultsAreSortedStablyByThreatName) {
    Controller control{FileTaskStore(storePath)};
    ASSERT_EQ(AddDeleteFileTask(L"b", L"C:\\first.exe", control), S_OK);
    ASSERT_EQ(AddDeleteFileTask(L"a", L"C:\\a.exe", control), S_OK);
    ASSERT_EQ(AddDeleteFileTask(L"b", L"C:\\second.exe", control), S_OK);
    ASSERT_EQ(AddDeleteFileTask(L"B", L"C:\\upper.exe", control), S_OK);
    ASSERT_EQ(AddDeleteFileTask(L"ba", L"C:\\longer.exe", control), S_OK);
    ASSERT_EQ(control.SaveTasks(false), S_OK);
    ReadBootTaskResults<FileTaskStore> reader{FileTaskStore(storePath)};
    const BootTaskResultList results = reader.ReadResults();
    Strings locations;
    for (const auto& result : results) locations.push_back(result.GetLocation());
    // Code-unit order puts "B" (0x42) before "a" (0x61). The two "b" tasks keep their store order,
    // and "ba" follows them as the longer string with the same start.
    EXPECT_EQ(locations, (Strings{L"C:\\upper.exe", L"C:\\a.exe", L"C:\\first.exe",
                                  L"C:\\second.exe", L"C:\\longer.exe"}));
    ReadBootTaskResults<FileTaskStore> none{FileTaskStore(folder / L"absent.cfg")};
    EXPECT_TRUE(none.ReadResults().empty());
}

namespace {

// Holds a save inside the store's grant until released, so that a second process meets the
// mutex taken.
HANDLE g_insideSave = nullptr;
// Set by the concurrency test before the blocking store is used; BlockingGrant reads them.
HANDLE g_releaseSave = nullptr;
// Runs inside the first save with the mutex held. It signals that the save is inside, then waits
// up to 20 seconds for the release before letting the save go on.
bool BlockingGrant(SE_OBJECT_TYPE, HANDLE, PSID) {
    SetEvent(g_insideSave);
    WaitForSingleObject(g_releaseSave, 20000);
    return true;
}

std::wstring HelperPath() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path = self;
    // The helper is expected next to the test executable; find_last_of + 1 keeps the folder's
    // trailing backslash.
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"boottasks_save_helper.exe";
}

}  // namespace

TEST_F(ControllerSave, ConcurrentSavesWaitForEachOtherAndKeepBothTasks) {
    UniqueHandle inside(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    g_insideSave = inside.get();
    g_releaseSave = release.get();

    FileTaskStore blockingStore(storePath);
    blockingStore.SetGrantAccess(BlockingGrant);
    Controller first{blockingStore};
    ASSERT_EQ(AddDeleteFileTask(L"first", L"C:\\first.exe", first), S_OK);
    HRESULT firstResult = E_FAIL;
    // The save runs on its own thread because it stops inside BlockingGrant until release is set.
    std::thread saving([&] { firstResult = first.SaveTasks(false); });
    ASSERT_EQ(WaitForSingleObject(inside.get(), 10000), WAIT_OBJECT_0);

    std::wstring command = L"\"" + HelperPath() + L"\" \"" + storePath + L"\" second";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &info));
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);
    // The second process waits for the mutex while the first save is held inside.
    EXPECT_EQ(WaitForSingleObject(process.get(), 1500), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(FileExists(storePath));

    SetEvent(release.get());
    saving.join();
    EXPECT_EQ(firstResult, S_OK);
    ASSERT_EQ(WaitForSingleObject(process.get(), 20000), WAIT_OBJECT_0);
    DWORD exitCode = 1;
    GetExitCodeProcess(process.get(), &exitCode);
    EXPECT_EQ(exitCode, 0u);
    // Both tasks survive in mutex order, because the helper's save merged its task into the file
    // the first save wrote.
    EXPECT_EQ(ThreatNames(Stored()), (Strings{L"first", L"second"}));
}

TEST_F(ControllerSave, StatusesGoIntoTheStoreAsAnotherWriterLeftIt) {
    Controller scan{FileTaskStore(storePath)};
    AddTwoTasks(scan);
    ASSERT_EQ(scan.SaveTasks(false), S_OK);

    // One writer reads the store and sets a status; meanwhile another adds a task and sets the
    // status of the other stored task.
    Controller first{FileTaskStore(storePath)};
    // GetTasks records the read as this controller's base; SetTasks then makes the read list its
    // own.
    BootTaskList work = first.GetTasks();
    first.SetTasks(work);
    BootTaskComponent done = first.Tasks()[1];
    done.SetStatus(0);
    // first.Tasks()[1] is task a; the copy with status 0 is passed to the store's update together
    // with first's list.
    ASSERT_EQ(first.GetPersistence().UpdateBootTaskComponent(first.Tasks(), done), S_OK);

    Controller second{FileTaskStore(storePath)};
    BootTaskList read = second.GetTasks();
    second.SetTasks(read);
    second.Tasks()[0].SetStatus(5);
    ASSERT_EQ(AddDeleteFileTask(L"c", L"C:\\c.exe", second), S_OK);
    // second saves first, so its status 5 for b and its new task c reach the file before first
    // saves.
    ASSERT_EQ(second.SaveTasks(false), S_OK);

    // first's list still holds b as pending, but only its changes against what it read are
    // applied, so b keeps 5 and a gets 0.
    ASSERT_EQ(first.SaveTasks(false), S_OK);
    const BootTaskList stored = Stored();
    ASSERT_EQ(ThreatNames(stored), (Strings{L"b", L"a", L"c"}));
    EXPECT_EQ(stored[0].GetStatus(), 5);
    EXPECT_EQ(stored[1].GetStatus(), 0);
    EXPECT_EQ(stored[2].GetStatus(), kTaskPending);
}
