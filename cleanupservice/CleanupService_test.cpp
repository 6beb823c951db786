// The clean-up service as Windows runs it after a restart: registered by the scan's save, started
// by the service control manager, on the task store of the computer. Its tool folder holds the
// program alone (no native.exe), so the uninstall of the boot components finds nothing to start.
#include "BootConfig.h"
#include "BootTasksControl.h"
#include "CapturedOutput.h"
#include "CleanupServiceModule.h"
#include "CleanupTestSupport.h"
#include "TamberControl.h"
#include "TaskStore.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <functional>

using namespace veltrin;
using namespace veltrin::test;

namespace {

// Polls until the condition holds, at most the given time.
bool WaitFor(const std::function<bool()>& condition, DWORD milliseconds = 30000) {
    for (DWORD waited = 0; !condition(); waited += 50) {
        if (waited >= milliseconds) return false;
        Sleep(50);
    }
    return true;
}

bool ServiceExists() {
    UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueServiceHandle service(
        OpenServiceW(manager.get(), kCleanupServiceName, SERVICE_QUERY_STATUS));
    return service || GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST;
}

class CleanupServiceHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(ServiceExists()) << "a clean-up service is registered already";
        ASSERT_TRUE(
            CopyFileW((BinFolder() + L"PXRCleanupService.exe").c_str(), program.c_str(), FALSE));
        toolPath.Set(tool.path());
        std::wstring storeFolder = GetTaskStorePath();
        storeFolder.resize(storeFolder.find_last_of(L'\\'));
        SHCreateDirectoryExW(nullptr, storeFolder.c_str(), nullptr);
        DeleteTaskFile(GetTaskStorePath());
    }
    void TearDown() override {
        RemoveCleanupService();
        EXPECT_TRUE(WaitFor([] { return !ServiceExists(); }));
        DeleteTaskFile(GetTaskStorePath());
    }

    std::vector<std::int32_t> Statuses() {
        std::vector<std::int32_t> statuses;
        for (const BootTaskComponent& task : ReadWriteBootTasks<FileTaskStore>().GetTasks()) {
            statuses.push_back(task.GetStatus());
        }
        return statuses;
    }

    ScratchFolder tool;
    const std::wstring program = tool / L"PXRCleanupService.exe";
    ScratchRegistryKey keys;
    KeyRemovedIfNew bootService{kBootServiceKey};
    ScopedRegistryValue logFileName{kBootConfigurationKey, L"LogFileName"};
    KeyRemovedIfNew veltrinKey{L"SOFTWARE\\Veltrin"};
    ScopedRegistryValue toolPath{kToolKey, L"Path"};
    ScopedRegistryValue bootExecute{kSessionManagerKey, L"BootExecute"};
    // The report of pending file tasks puts the boot-time program back in place.
    FileRemovedIfNew bootProgram{SystemFolder() + L"\\PXRBootTasks.exe"};
};

}  // namespace

TEST_F(CleanupServiceHost, StartedByHandItTouchesNoTask) {
    const std::wstring log = tool / L"log.txt";
    logFileName.Set(log);
    keys.Create(L"Stays");
    ReadWriteBootTasks<FileTaskStore> control;
    ASSERT_EQ(AddDeleteKeyTask(L"Threat", ScratchRegistryKey::Location(L"Stays"), control), S_OK);
    ASSERT_EQ(control.SaveTasks(false), S_OK);
    const std::string stored = ReadFileBytes(GetTaskStorePath());

    EXPECT_EQ(RunProcess(L"\"" + program + L"\"").exitCode, 0u);
    EXPECT_TRUE(keys.Exists(L"Stays"));
    EXPECT_EQ(ReadFileBytes(GetTaskStorePath()), stored);
    EXPECT_TRUE(test::FileExists(log));
    EXPECT_EQ(ReadFileBytes(log), "");
}

TEST_F(CleanupServiceHost, RunsOnceAfterTheRestartAndRemovesItself) {
    keys.Create(L"Gone\\Below", L"v");
    keys.Create(L"Values", L"Keep");
    const std::wstring lockedFile = tool / L"locked.exe";
    WriteFileBytes(lockedFile, "threat");
    ReadWriteBootTasks<FileTaskStore> scan;
    ASSERT_EQ(AddDeleteKeyTask(L"Threat", ScratchRegistryKey::Location(L"Gone"), scan), S_OK);
    ASSERT_EQ(AddDeleteFileTask(L"Threat", lockedFile, scan), S_OK);
    ASSERT_EQ(AddDeleteKeyValueTask(L"Threat", ScratchRegistryKey::Location(L"Values\\Keep"), scan),
              S_OK);
    scan.Tasks().back().SetStatus(0);
    ASSERT_EQ(AddSetKeyValueStringTask(L"Threat", ScratchRegistryKey::Location(L"Values\\Set"),
                                       L"text", scan),
              S_OK);
    ASSERT_EQ(scan.SaveTasks(true), S_OK);
    ASSERT_TRUE(ServiceExists());
    std::wstring log;
    {
        wchar_t data[MAX_PATH];
        DWORD size = sizeof data;
        ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kBootConfigurationKey, L"LogFileName",
                               RRF_RT_REG_SZ, nullptr, data, &size),
                  ERROR_SUCCESS);
        log = data;
        std::wstring logFolder = log.substr(0, log.find_last_of(L'\\'));
        SHCreateDirectoryExW(nullptr, logFolder.c_str(), nullptr);
        DeleteFileW(log.c_str());
    }

    // The save mutex is held, as by another writer, so that the service waits with its statuses.
    UniqueHandle saveMutex(CreateMutexW(nullptr, FALSE, kSaveMutexName));
    ASSERT_EQ(WaitForSingleObject(saveMutex.get(), 0), WAIT_OBJECT_0);
    {
        UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        UniqueServiceHandle service(
            OpenServiceW(manager.get(), kCleanupServiceName,
                         SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS));
        ASSERT_TRUE(service);
        ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr));
        const std::wstring lastLine =
            L"Modify key value '" + ScratchRegistryKey::Location(L"Values\\Set");
        ASSERT_TRUE(WaitFor([&] { return ReadLogText(log).find(lastLine) != std::wstring::npos; }));

        // A stop request has no effect on the work.
        SERVICE_STATUS status = {};
        EXPECT_FALSE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
        ASSERT_TRUE(QueryServiceStatus(service.get(), &status));
        EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

        // Meanwhile another scan stores a task of its own.
        ReadWriteBootTasks<FileTaskStore> second;
        BootTaskList pending = second.GetTasks();
        second.SetTasks(pending);
        ASSERT_EQ(AddDeleteFileTask(L"Second", tool / L"second.exe", second), S_OK);
        ASSERT_EQ(second.SaveTasks(false), S_OK);
        ASSERT_TRUE(ReleaseMutex(saveMutex.get()));
        // File tasks are still pending: the service stops but stays for the next start.
        EXPECT_TRUE(WaitFor([&] {
            return QueryServiceStatus(service.get(), &status) &&
                   status.dwCurrentState == SERVICE_STOPPED;
        }));
    }
    EXPECT_TRUE(ServiceExists());

    EXPECT_EQ(ReadLogText(log),
              L"\r\nStart processing service tasks\r\n"
              L"Delete key '" +
                  ScratchRegistryKey::Location(L"Gone") +
                  L"' [SUCCESS]\r\n"
                  L"Skip task '2' as already successfully processed\r\n"
                  L"Modify key value '" +
                  ScratchRegistryKey::Location(L"Values\\Set") +
                  L"' [SUCCESS]\r\n"
                  L"Finished processing tasks\r\n" +
                  kWorkRemains);
    EXPECT_EQ(ReadFileBytes(log).substr(0, 2), std::string("\r\0", 2));
    EXPECT_FALSE(keys.Exists(L"Gone"));
    wchar_t text[16] = L"";
    DWORD size = sizeof text;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\VeltrinCleanupTest\\Values", L"Set",
                           RRF_RT_REG_SZ, nullptr, text, &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(text, L"text");
    // The file tasks wait for the boot-time program; the other scan's task is still there.
    EXPECT_EQ(Statuses(), (std::vector<std::int32_t>{0, kTaskPending, 0, 0, kTaskPending}));

    CapturedOutput captured;
    {
        TamberControl control;
        control.SetPrintfCallback(&CapturedOutput::Callback, &captured);
        EXPECT_EQ(control.ReportRebootResults(), DWORD(ERROR_SUCCESS_REBOOT_REQUIRED));
        EXPECT_NE(captured.text().find(L"A reboot is required"), std::wstring::npos);

        // Once the boot-time program has done the file tasks, the report says all is done.
        WriteFileBytes(tool / L"second.exe", "threat");
        EXPECT_EQ(RunProcess(L"\"" + BinFolder() + L"PXRBootTasks.exe\" \"" +
                             std::wstring(GetTaskStorePath()) + L"\"")
                      .exitCode,
                  0u);
        captured.lines.clear();
        EXPECT_EQ(control.ReportRebootResults(), 0u);
        EXPECT_EQ(captured.text(),
                  L"Results of last cleanup on reboot operation:\n"
                  L"All operations completed successfully.\n\n");
    }
    // At its next start nothing is pending any more: it removes itself.
    {
        UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        UniqueServiceHandle service(OpenServiceW(manager.get(), kCleanupServiceName, SERVICE_START));
        ASSERT_TRUE(service);
        ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr));
    }
    EXPECT_TRUE(WaitFor([] { return !ServiceExists(); }));
    DeleteFileW(log.c_str());
}
