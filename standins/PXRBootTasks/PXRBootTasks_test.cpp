// The boot-time program run as the restart runs it, on a task store of its own, against real
// files and the real registry; the statuses are read back as the reboot report reads them.
#include "BootTaskRunner.h"
#include "BootTasksControl.h"
#include "BootTasksTestSupport.h"
#include "ScopedHandles.h"
#include "TaskSerialization.h"
#include "TaskStore.h"
#include "TestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

using namespace veltrin;
using namespace veltrin::test;

namespace {

// A record of the store file, as bytes.
std::string StoreRecord(const ByteVector& block) {
    const std::vector<BYTE> record = veltrin::testing::Record(block);
    return std::string(record.begin(), record.end());
}
std::string StoreRecord(const BootTaskComponent& task) {
    BTCXOREncrypt encrypt;
    return StoreRecord(SerializeTask(encrypt, task));
}

std::wstring DevicePath(const std::wstring& path) {
    std::wstring device;
    EXPECT_EQ(S_OK, ToDevicePath(path, device));
    return device;
}

class BootTimeProgram : public ::testing::Test {
protected:
    // Runs PXRBootTasks.exe on the store; its exit code.
    DWORD Run() {
        return RunProcess(L"\"" + BinFolder() + L"PXRBootTasks.exe\" \"" + store_ + L"\"").exitCode;
    }
    void Save(ReadWriteBootTasks<FileTaskStore>& control) {
        ASSERT_EQ(S_OK, control.SaveTasks(false));
    }
    ReadWriteBootTasks<FileTaskStore> Control() {
        return ReadWriteBootTasks<FileTaskStore>{FileTaskStore(store_)};
    }
    // The stored status of every task, by location.
    std::map<std::wstring, int> Statuses() {
        ReadBootTaskResults<FileTaskStore> results{FileTaskStore(store_)};
        std::map<std::wstring, int> statuses;
        for (const BootTaskComponentResult& r : results.ReadResults()) {
            statuses[r.GetLocation()] = r.GetStatus();
        }
        return statuses;
    }

    ScratchFolder folder_;
    const std::wstring store_ = folder_ / L"tasks.cfg";
};

}  // namespace

TEST(BootTimePaths, DevicePathsGoBackToTheirDrive) {
    wchar_t volume[MAX_PATH];
    ASSERT_NE(0u, QueryDosDeviceW(L"C:", volume, MAX_PATH));
    std::wstring path;
    ASSERT_TRUE(DevicePathToDosPath(std::wstring(volume) + L"\\dir\\a.exe", path));
    EXPECT_EQ(L"C:\\dir\\a.exe", path);
    ASSERT_TRUE(DevicePathToDosPath(volume, path));
    EXPECT_EQ(L"C:", path);
    // A longer device name that only begins like a drive's is not that drive.
    EXPECT_FALSE(DevicePathToDosPath(std::wstring(volume) + L"99\\a.exe", path));
    EXPECT_FALSE(DevicePathToDosPath(L"\\Device\\VeltrinNoSuchVolume\\a.exe", path));
}

TEST_F(BootTimeProgram, DeletesFilesAndStoresEachOutcome) {
    const std::wstring present = folder_ / L"present.exe";
    const std::wstring readOnly = folder_ / L"readonly.exe";
    const std::wstring missing = folder_ / L"missing.exe";
    WriteFileBytes(present, "threat");
    WriteFileBytes(readOnly, "threat");
    SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY);
    auto control = Control();
    for (const std::wstring& path : {present, readOnly, missing}) {
        ASSERT_EQ(S_OK, AddDeleteFileTask(L"Threat", path, control));
    }
    Save(control);

    EXPECT_EQ(0u, Run());
    EXPECT_FALSE(test::FileExists(present));
    EXPECT_FALSE(test::FileExists(readOnly));
    EXPECT_EQ(
        (std::map<std::wstring, int>{{present, 0}, {readOnly, 0}, {missing, ERROR_FILE_NOT_FOUND}}),
        Statuses());
}

TEST_F(BootTimeProgram, DeletesFoldersAndRenamesFiles) {
    const std::wstring tree = folder_ / L"tree";
    CreateDirectoryW(tree.c_str(), nullptr);
    CreateDirectoryW((tree + L"\\sub").c_str(), nullptr);
    WriteFileBytes(tree + L"\\sub\\a.dll", "a");
    WriteFileBytes(tree + L"\\b.dll", "b");
    const std::wstring driver = folder_ / L"drv.sys";
    WriteFileBytes(driver, "driver");
    auto control = Control();
    ASSERT_EQ(S_OK, AddDeleteDirTask(L"Threat", tree, control));
    ASSERT_EQ(S_OK, AddDeleteDirTask(L"Threat", folder_ / L"absent", control));
    ASSERT_EQ(S_OK, AddRenameFileTask(L"Threat", driver, L"drv.sys.SHS", control));
    Save(control);

    EXPECT_EQ(0u, Run());
    EXPECT_FALSE(test::FileExists(tree + L"\\b.dll"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(tree.c_str()));
    EXPECT_EQ("driver", ReadFileBytes(driver + L".SHS"));
    EXPECT_FALSE(test::FileExists(driver));
    const std::map<std::wstring, int> statuses = Statuses();
    EXPECT_EQ(0, statuses.at(tree));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, statuses.at(folder_ / L"absent"));
    EXPECT_EQ(0, statuses.at(driver));
}

TEST_F(BootTimeProgram, RemovesTheServiceEntryOfADriver) {
    const std::wstring serviceKey = L"SYSTEM\\CurrentControlSet\\Services\\VeltrinBootTestDriver";
    const std::wstring driver = folder_ / L"bootdrv.sys";
    const std::wstring imagePath = L"\\??\\" + driver;
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetKeyValueW(HKEY_LOCAL_MACHINE, serviceKey.c_str(), L"ImagePath", REG_EXPAND_SZ,
                              imagePath.c_str(), DWORD((imagePath.size() + 1) * sizeof(wchar_t))));
    auto control = Control();
    ASSERT_EQ(S_OK, AddDriverDeleteDriverKeyTask(L"Threat", driver, control));
    ASSERT_EQ(S_OK, AddDriverDeleteDriverKeyTask(L"Threat", folder_ / L"unknown.sys", control));
    Save(control);

    EXPECT_EQ(0u, Run());
    UniqueRegKey key;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, serviceKey.c_str(), 0, KEY_READ, key.put()));
    const std::map<std::wstring, int> statuses = Statuses();
    EXPECT_EQ(0, statuses.at(driver));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, statuses.at(folder_ / L"unknown.sys"));
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, serviceKey.c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, serviceKey.c_str());
}

TEST_F(BootTimeProgram, LeavesRegistryTasksAndFinishedTasksAlone) {
    const std::wstring done = folder_ / L"done.exe";
    const std::wstring elsewhere = folder_ / L"elsewhere.exe";
    WriteFileBytes(done, "already handled");
    BootTaskList tasks = {
        BootTaskComponent(kNewTaskId, L"Threat", kCommandDeleteFile, done, 0, {DevicePath(done)}),
        BootTaskComponent(kNewTaskId, L"Threat", kCommandDeleteKey, L"HKLM\\SYSTEM\\VeltrinX",
                          kTaskPending, {L"\\REGISTRY\\Machine\\SYSTEM\\VeltrinX"}),
        BootTaskComponent(kNewTaskId, L"Threat", kCommandDeleteFile, elsewhere, kTaskPending,
                          {L"\\Device\\VeltrinNoSuchVolume\\elsewhere.exe"}),
    };
    auto control = Control();
    control.SetTasks(tasks);
    Save(control);

    EXPECT_EQ(0u, Run());
    EXPECT_TRUE(test::FileExists(done));
    const std::map<std::wstring, int> statuses = Statuses();
    EXPECT_EQ(0, statuses.at(done));
    EXPECT_EQ(kTaskPending, statuses.at(L"HKLM\\SYSTEM\\VeltrinX"));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, statuses.at(elsewhere));
}

// A record whose length field is damaged ends the read; the records behind it are not lost when
// the statuses of the ones before it are written back.
TEST_F(BootTimeProgram, KeepsTheUnreadTailOfADamagedStore) {
    std::vector<std::wstring> targets;
    auto control = Control();
    for (const wchar_t* name : {L"one.exe", L"two.exe", L"three.exe"}) {
        targets.push_back(folder_ / name);
        WriteFileBytes(targets.back(), "threat");
        ASSERT_EQ(S_OK, AddDeleteFileTask(L"Threat", targets.back(), control));
    }
    Save(control);
    std::string bytes = ReadFileBytes(store_);
    const std::uint32_t firstLength = std::uint8_t(bytes[0]) | std::uint8_t(bytes[1]) << 8 |
                                      std::uint8_t(bytes[2]) << 16 | std::uint8_t(bytes[3]) << 24;
    const size_t second = 4 + firstLength;
    bytes.replace(second, 4, std::string("\xFF\xFF\xFF\x7F", 4));
    WriteFileBytes(store_, bytes);
    const std::string tail = bytes.substr(second);

    EXPECT_EQ(0u, Run());
    EXPECT_FALSE(test::FileExists(targets[0]));
    EXPECT_TRUE(test::FileExists(targets[2]));
    const std::string after = ReadFileBytes(store_);
    ASSERT_GT(after.size(), tail.size());
    EXPECT_EQ(tail, after.substr(after.size() - tail.size()));
    EXPECT_EQ((std::map<std::wstring, int>{{targets[0], 0}}), Statuses());

    // Mended, the store shows the third task again, still pending.
    std::string mended = after;
    mended.replace(after.size() - tail.size(), 4, bytes.substr(0, 4));
    WriteFileBytes(store_, mended);
    EXPECT_EQ(kTaskPending, Statuses().at(targets[2]));
}

// A folder task whose parameter steps up out of the folder the record names is refused with a
// failure status; the folder it would reach stays.
TEST_F(BootTimeProgram, RefusesAFolderParameterThatStepsUp) {
    const std::wstring named = folder_ / L"named";
    const std::wstring beside = folder_ / L"beside";
    CreateDirectoryW(named.c_str(), nullptr);
    CreateDirectoryW(beside.c_str(), nullptr);
    WriteFileBytes(beside + L"\\keep.txt", "keep");
    auto control = Control();
    BootTaskList tasks = {BootTaskComponent(kNewTaskId, L"Threat", kCommandDeleteDir, named,
                                            kTaskPending, {DevicePath(named) + L"\\..\\beside"})};
    control.SetTasks(tasks);
    Save(control);

    EXPECT_EQ(0u, Run());
    EXPECT_TRUE(test::FileExists(beside + L"\\keep.txt"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, Statuses().at(named));
}

// The store holds at most 100000 records; one past them could be carried out but never saved
// back. Such a store is refused whole, before any task runs, and left as it is.
TEST_F(BootTimeProgram, AStoreWithTooManyRecordsIsRefusedUntouched) {
    const std::wstring target = folder_ / L"target.exe";
    WriteFileBytes(target, "threat");
    const std::string done =
        StoreRecord(BootTaskComponent(kNewTaskId, L"Threat", kCommandDeleteFile, L"C:\\gone.exe", 0,
                                      {DevicePath(L"C:\\gone.exe")}));
    std::string content;
    content.reserve(done.size() * 100001 + 200);
    for (int i = 0; i < 100000; ++i) content += done;
    content += StoreRecord(BootTaskComponent(kNewTaskId, L"Threat", kCommandDeleteFile, target,
                                             kTaskPending, {DevicePath(target)}));
    WriteFileBytes(store_, content);

    EXPECT_EQ(DWORD(HRESULT_FROM_WIN32(ERROR_INVALID_DATA)), Run());
    EXPECT_TRUE(test::FileExists(target));
    EXPECT_TRUE(ReadFileBytes(store_) == content) << "the store is left as it was";
}

// A damaged record between two pending tasks neither stops the tasks nor the saving of their
// statuses; it is not carried into the saved store.
TEST_F(BootTimeProgram, ADamagedRecordDoesNotBlockTheStatusesOfTheOthers) {
    const std::wstring first = folder_ / L"first.exe";
    const std::wstring second = folder_ / L"second.exe";
    WriteFileBytes(first, "threat");
    WriteFileBytes(second, "threat");
    auto pending = [this](const std::wstring& path) {
        return StoreRecord(BootTaskComponent(kNewTaskId, L"Threat", kCommandDeleteFile, path,
                                             kTaskPending, {DevicePath(path)}));
    };
    WriteFileBytes(store_, pending(first) + StoreRecord(veltrin::testing::DamagedTaskBlock()) +
                               pending(second));

    EXPECT_EQ(0u, Run());
    EXPECT_FALSE(test::FileExists(first));
    EXPECT_FALSE(test::FileExists(second));
    EXPECT_EQ((std::map<std::wstring, int>{{first, 0}, {second, 0}}), Statuses());
}

TEST_F(BootTimeProgram, AMissingStoreIsNothingToDo) {
    EXPECT_EQ(0u, Run());
    EXPECT_FALSE(test::FileExists(store_));
}

// Points "DatFileName" at a store for as long as it lives, then puts back what was there.
class ScopedDatFileName {
public:
    explicit ScopedDatFileName(const std::wstring& path) {
        UniqueRegKey existing;
        createdServiceKey_ = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ,
                                           existing.put()) == ERROR_FILE_NOT_FOUND;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBootConfigurationKey, 0, nullptr, 0,
                        KEY_READ | KEY_WRITE, nullptr, key_.put(), nullptr);
        DWORD size = sizeof(old_);
        hadOld_ = RegQueryValueExW(key_.get(), L"DatFileName", nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(old_), &size) == ERROR_SUCCESS;
        Set(path.c_str());
    }
    ~ScopedDatFileName() {
        if (hadOld_) {
            Set(old_);
        } else {
            RegDeleteValueW(key_.get(), L"DatFileName");
        }
        key_.reset();
        if (createdServiceKey_) {
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, kServiceKey);
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, kServiceKey);
        }
    }

private:
    void Set(const wchar_t* path) {
        RegSetValueExW(key_.get(), L"DatFileName", 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                       DWORD((wcslen(path) + 1) * sizeof(wchar_t)));
    }
    static constexpr const wchar_t* kServiceKey =
        L"SYSTEM\\CurrentControlSet\\Services\\PXRService";
    UniqueRegKey key_;
    wchar_t old_[MAX_PATH] = L"";
    bool hadOld_ = false;
    bool createdServiceKey_ = false;
};

// Started from "BootExecute" the program has no argument: it takes the store the boot
// components were given.
TEST_F(BootTimeProgram, WithoutAnArgumentWorksOnThePublishedStore) {
    ScopedDatFileName published(store_);
    const std::wstring target = folder_ / L"target.exe";
    WriteFileBytes(target, "threat");
    auto control = Control();
    ASSERT_EQ(S_OK, AddDeleteFileTask(L"Threat", target, control));
    Save(control);

    EXPECT_EQ(0u, RunProcess(L"\"" + BinFolder() + L"PXRBootTasks.exe\"").exitCode);
    EXPECT_FALSE(test::FileExists(target));
    EXPECT_EQ(0, Statuses().at(target));
}
