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

#include <climits>
#include <cstdint>
#include <functional>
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

// The long-path form, which names a file exactly as written (trailing dots and blanks too).
std::wstring Exact(const std::wstring& path) { return L"\\\\?\\" + path; }

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(Exact(path).c_str()) != INVALID_FILE_ATTRIBUTES;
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
// statuses; it stays in the store byte for byte, for the report to count as not carried out.
TEST_F(BootTimeProgram, ADamagedRecordDoesNotBlockTheStatusesOfTheOthers) {
    const std::wstring first = folder_ / L"first.exe";
    const std::wstring second = folder_ / L"second.exe";
    WriteFileBytes(first, "threat");
    WriteFileBytes(second, "threat");
    auto pending = [this](const std::wstring& path) {
        return StoreRecord(BootTaskComponent(kNewTaskId, L"Threat", kCommandDeleteFile, path,
                                             kTaskPending, {DevicePath(path)}));
    };
    const std::string damaged = StoreRecord(veltrin::testing::DamagedTaskBlock());
    WriteFileBytes(store_, pending(first) + damaged + pending(second));

    EXPECT_EQ(0u, Run());
    EXPECT_FALSE(test::FileExists(first));
    EXPECT_FALSE(test::FileExists(second));
    EXPECT_EQ((std::map<std::wstring, int>{{first, 0}, {second, 0}}), Statuses());
    EXPECT_NE(std::string::npos, ReadFileBytes(store_).find(damaged));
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

// A task acts on exactly the item it names and on nothing else. Each row sets up its own folder,
// gives one or two tasks, and says what must be left; all rows run in one start of the program.
TEST_F(BootTimeProgram, ActsOnExactlyWhatATaskNames) {
    struct Case {
        const char* name;
        // Makes the fixture in the folder and returns the row's tasks.
        std::function<BootTaskList(const std::wstring& dir)> setUp;
        std::vector<std::int32_t> statuses;        // of the row's tasks, in order
        std::map<std::wstring, std::string> kept;  // file in the folder -> content it keeps
        std::vector<std::wstring> gone;            // items in the folder that must be gone
    };
    // The status of a task that removes a folder link: 0 with the items of `gone` gone, or a
    // failure with them still there. Windows removes a link itself; Wine cannot remove a folder
    // link made on the Linux side (it answers for the folder the link leads to), so there the task
    // fails. Either way the status tells the truth and nothing behind the link is touched.
    const std::int32_t kLinkOutcome = INT32_MIN;
    auto task = [](const wchar_t* command, const std::wstring& path, BootTaskParameters extra = {},
                   std::int32_t status = kTaskPending) {
        BootTaskParameters parameters{DevicePath(path)};
        parameters.insert(parameters.end(), extra.begin(), extra.end());
        return BootTaskComponent(kNewTaskId, L"Threat", command, path, status, parameters);
    };
    auto file = [](const std::wstring& path, const char* content) {
        WriteFileBytes(Exact(path), content);
    };
    auto folder = [](const std::wstring& path) { CreateDirectoryW(Exact(path).c_str(), nullptr); };
    wchar_t windows[MAX_PATH];
    ASSERT_NE(0u, GetSystemWindowsDirectoryW(windows, MAX_PATH));
    const std::wstring drivers = std::wstring(windows) + L"\\System32\\drivers";

    const std::vector<Case> cases = {
        {"a folder that is a link is removed as a link, never entered: its target keeps its file",
         [&](const std::wstring& dir) {
             folder(dir + L"scratch");
             file(dir + L"scratch\\keep.txt", "keep");
             EXPECT_TRUE(MakeSymbolicLink(dir + L"scratch", dir + L"link", true));
             return BootTaskList{task(kCommandDeleteDir, dir + L"link")};
         },
         {kLinkOutcome},
         {{L"scratch\\keep.txt", "keep"}},
         {L"link"}},
        {"a link inside the tree is removed as a link, never entered",
         [&](const std::wstring& dir) {
             folder(dir + L"scratch");
             file(dir + L"scratch\\keep.txt", "keep");
             folder(dir + L"tree");
             file(dir + L"tree\\threat.dll", "threat");
             EXPECT_TRUE(MakeSymbolicLink(dir + L"scratch", dir + L"tree\\inner", true));
             return BootTaskList{task(kCommandDeleteDir, dir + L"tree")};
         },
         {kLinkOutcome},
         {{L"scratch\\keep.txt", "keep"}},
         {L"tree"}},
        {"a link that leads to a protected folder is refused and stays",
         [&](const std::wstring& dir) {
             EXPECT_TRUE(MakeSymbolicLink(drivers, dir + L"system", true));
             return BootTaskList{task(kCommandDeleteDir, dir + L"system")};
         },
         {ERROR_ACCESS_DENIED},
         {},
         {}},
        {"a new name with a path is refused; the file it names keeps its content",
         [&](const std::wstring& dir) {
             file(dir + L"drv.sys", "driver");
             folder(dir + L"victim");
             file(dir + L"victim\\keep.txt", "keep");
             return BootTaskList{
                 task(kCommandRenameFile, dir + L"drv.sys", {dir + L"victim\\keep.txt"}),
                 task(kCommandRenameFile, dir + L"drv.sys", {L"..\\keep.txt"}),
                 task(kCommandRenameFile, dir + L"drv.sys", {L"C:keep.txt"}),
                 task(kCommandRenameFile, dir + L"drv.sys", {L"drv.sys.SHS:stream"}),
                 task(kCommandRenameFile, dir + L"drv.sys", {L".."})};
         },
         {ERROR_INVALID_NAME, ERROR_INVALID_NAME, ERROR_INVALID_NAME, ERROR_INVALID_NAME,
          ERROR_INVALID_NAME},
         {{L"drv.sys", "driver"}, {L"victim\\keep.txt", "keep"}},
         {}},
        {"a rename does not replace a file that no task of the threat deletes",
         [&](const std::wstring& dir) {
             file(dir + L"drv.sys", "driver");
             file(dir + L"drv.sys.SHS", "other");
             return BootTaskList{task(kCommandRenameFile, dir + L"drv.sys", {L"drv.sys.SHS"})};
         },
         {ERROR_ALREADY_EXISTS},
         {{L"drv.sys", "driver"}, {L"drv.sys.SHS", "other"}},
         {}},
        {"a rename replaces a file that a task of the same threat deletes",
         [&](const std::wstring& dir) {
             file(dir + L"drv.sys", "driver");
             file(dir + L"drv.sys.SHS", "left by an earlier start");
             return BootTaskList{task(kCommandRenameFile, dir + L"drv.sys", {L"drv.sys.SHS"}),
                                 task(kCommandDeleteFile, dir + L"drv.sys.SHS", {}, 0)};
         },
         {0, 0},
         {{L"drv.sys.SHS", "driver"}},
         {L"drv.sys"}},
        {"a trailing dot or blank is part of the name",
         [&](const std::wstring& dir) {
             for (const wchar_t* name : {L"dot.", L"dot", L"sp ", L"sp"}) file(dir + name, "x");
             return BootTaskList{task(kCommandDeleteFile, dir + L"dot."),
                                 task(kCommandDeleteFile, dir + L"sp ")};
         },
         {0, 0},
         {{L"dot", "x"}, {L"sp", "x"}},
         {L"dot.", L"sp "}},
        {"a NUL in a file name fails the task and touches nothing",
         [&](const std::wstring& dir) {
             file(dir + L"innocent.txt", "keep");
             folder(dir + L"tree");
             file(dir + L"tree\\keep.txt", "keep");
             const std::wstring nul(1, L'\0');
             return BootTaskList{
                 task(kCommandDeleteFile, dir + L"innocent.txt" + nul + L".evil"),
                 task(kCommandDeleteDir, dir + L"tree" + nul + L"\\x"),
                 task(kCommandRenameFile, dir + L"innocent.txt", {L"a" + nul + L"\\..\\b"})};
         },
         {ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
         {{L"innocent.txt", "keep"}, {L"tree\\keep.txt", "keep"}},
         {}},
    };

    BootTaskList tasks;
    std::vector<std::wstring> dirs;
    for (size_t i = 0; i < cases.size(); ++i) {
        dirs.push_back(folder_ / (L"case" + std::to_wstring(i) + L"\\"));
        folder(dirs.back());
        for (BootTaskComponent& t : cases[i].setUp(dirs.back())) tasks.push_back(std::move(t));
    }
    auto control = Control();
    control.SetTasks(tasks);
    Save(control);

    EXPECT_EQ(0u, Run());
    const BootTaskList stored = Control().GetTasks();
    size_t next = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        bool removed = true;
        for (std::int32_t status : c.statuses) {
            ASSERT_LT(next, stored.size());
            const std::int32_t actual = stored[next++].GetStatus();
            if (status == kLinkOutcome) {
                removed = actual == 0;
            } else {
                EXPECT_EQ(status, actual) << c.name;
            }
        }
        for (const auto& [name, content] : c.kept) {
            EXPECT_EQ(content, ReadFileBytes(Exact(dirs[i] + name)))
                << c.name << ": " << test::Narrow(name);
        }
        for (const std::wstring& name : c.gone) {
            EXPECT_NE(removed, Exists(dirs[i] + name)) << c.name << ": " << test::Narrow(name);
        }
    }
    EXPECT_TRUE(Exists(drivers));
}
