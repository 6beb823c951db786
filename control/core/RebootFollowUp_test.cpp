#include "TamberControl.h"

#include "BootConfig.h"
#include "BootTasksControl.h"
#include "BootTasksTestSupport.h"
#include "CapturedOutput.h"
#include "ScopedHandles.h"
#include "StringConvert.h"
#include "SystemInfo.h"
#include "TaskStore.h"
#include "TestSupport.h"
#include "Text.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <cstdlib>

using namespace veltrin;

namespace {

// The real task store of the prefix, filled by the test and removed after it.
class StoredTasks : public ::testing::Test {
protected:
    void TearDown() override { DeleteTaskFile(GetTaskStorePath()); }
    void Store(const BootTaskList& tasks) {
        std::wstring folder = GetTaskStorePath();
        folder = folder.substr(0, folder.find_last_of(L'\\'));
        SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
        BTCXOREncrypt encrypt;
        ASSERT_EQ(SaveTaskFile(GetTaskStorePath(), encrypt, tasks), S_OK);
    }
    static BootTaskComponent Task(const wchar_t* threat, const wchar_t* location,
                                  std::int32_t status) {
        return BootTaskComponent(L"-1", threat, L"DeleteFile", location, status, {L"\\Device\\x"});
    }
    veltrin::test::CapturedOutput captured;
    TamberControl control;
    void SetUp() override {
        control.SetPrintfCallback(&veltrin::test::CapturedOutput::Callback, &captured);
    }
};

}  // namespace

// What carries out a pending file task at the restart, in place for the test: the BootExecute
// entry and the boot-time program in the system folder. Put back as they were afterwards.
class BootPartsInPlace {
public:
    BootPartsInPlace() {
        const wchar_t entries[] = L"autocheck autochk *\0PXRBootTasks\0";
        bootExecute_.Set(REG_MULTI_SZ,
                         std::string(reinterpret_cast<const char*>(entries), sizeof(entries)));
        if (!program_.existed())
            veltrin::test::WriteFileBytes(program_.path(), "boot-time program");
    }

private:
    veltrin::test::ScopedRegistryValue bootExecute_{
        L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", L"BootExecute"};
    veltrin::test::FileRemovedIfNew program_{veltrin::test::SystemFolder() + L"\\PXRBootTasks.exe"};
};

TEST_F(StoredTasks, PendingTasksAskForARestartAfterTheFailures) {
    BootPartsInPlace parts;
    Store({Task(L"Zeta", L"C:\\z.exe", kTaskPending), Task(L"Alpha", L"C:\\a.exe", 5)});
    EXPECT_EQ(control.ReportRebootResults(), DWORD(ERROR_SUCCESS_REBOOT_REQUIRED));
    EXPECT_EQ(captured.text(),
              L"Results of last cleanup on reboot operation:\n"
              L"Error occurred while cleaning up Alpha:\n" +
                  ErrorText(5) +
                  L"\nDeleteFile C:\\a.exe\n\n"
                  L"A reboot is required to complete the cleanup from a previous scan.\n"
                  L"Please restart the system and then run the scan again.\n\n");
}

TEST_F(StoredTasks, SuccessStatusesAndAReportedFileNotFound) {
    Store({Task(L"A", L"C:\\a", 0), Task(L"B", L"C:\\b", 3), Task(L"C", L"C:\\c", 1168)});
    EXPECT_EQ(control.ReportRebootResults(), 0u);
    EXPECT_EQ(captured.text(),
              L"Results of last cleanup on reboot operation:\n"
              L"All operations completed successfully.\n\n");
    captured.lines.clear();
    Store({Task(L"A", L"C:\\a", 0), Task(L"B", L"C:\\b", 2)});
    EXPECT_EQ(control.ReportRebootResults(), 0u);
    EXPECT_EQ(captured.text(),
              L"Results of last cleanup on reboot operation:\n"
              L"Error occurred while cleaning up B:\n" +
                  ErrorText(2) + L"\nDeleteFile C:\\b\n\n");
}

// A record that holds no readable task was not carried out: the report says so instead of "All
// operations completed successfully.", and a reset removes a store that holds only such records.
TEST_F(StoredTasks, UnreadableRecordsAreNotCarriedOut) {
    using namespace veltrin::testing;
    Store({Task(L"A", L"C:\\a", 0)});
    std::vector<BYTE> bytes = ReadAll(GetTaskStorePath());
    const std::vector<BYTE> damaged = Record(DamagedTaskBlock());
    bytes.insert(bytes.end(), damaged.begin(), damaged.end());
    WriteAll(GetTaskStorePath(), bytes);
    EXPECT_EQ(control.ReportRebootResults(), 0u);
    EXPECT_EQ(captured.text(),
              L"Results of last cleanup on reboot operation:\n"
              L"Error occurred while cleaning up: 1 task(s) in the task store could not be read "
              L"and were not carried out.\n\n");

    WriteAll(GetTaskStorePath(), damaged);
    control.ResetBootTasks();
    EXPECT_EQ(GetFileAttributesW(GetTaskStorePath()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(StoredTasks, NoStoreReportsNothing) {
    DeleteTaskFile(GetTaskStorePath());
    EXPECT_EQ(control.ReportRebootResults(), 0u);
    EXPECT_EQ(captured.text(), L"");
}

TEST_F(StoredTasks, ResetRemovesTheStoreAndSaysSo) {
    Store({Task(L"A", L"C:\\a", kTaskPending)});
    control.ResetBootTasks();
    EXPECT_EQ(GetFileAttributesW(GetTaskStorePath()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(captured.text().rfind(L"Resetting pending boot tasks.\n\n", 0), 0u)
        << captured.text();
    EXPECT_EQ(control.ReportRebootResults(), 0u);
}

// A pending state that cannot be read is not "nothing pending": here the save mutex cannot be
// made, since another kind of object holds its name. Without a store there is nothing to read.
TEST_F(StoredTasks, AControllerThatCannotBeMadeIsNotAnEmptyStore) {
    UniqueHandle squatter(CreateEventW(nullptr, TRUE, FALSE, kSaveMutexName));
    ASSERT_TRUE(squatter);
    DeleteTaskFile(GetTaskStorePath());
    EXPECT_EQ(control.ReportRebootResults(), 0u);
    EXPECT_EQ(captured.text(), L"");

    Store({Task(L"A", L"C:\\a", kTaskPending)});
    EXPECT_EQ(control.ReportRebootResults(), DWORD(ERROR_CAN_NOT_COMPLETE));
    EXPECT_EQ(captured.text(),
              L"Error: the results of the last cleanup on reboot cannot be read from the task "
              L"store (Mutex could not be created (6)).\n\n");
    captured.lines.clear();
    // The store goes all the same: its removal needs no mutex.
    control.ResetBootTasks();
    EXPECT_EQ(captured.text().rfind(L"Resetting pending boot tasks.\n\n", 0), 0u)
        << captured.text();
    EXPECT_EQ(GetFileAttributesW(GetTaskStorePath()), INVALID_FILE_ATTRIBUTES);
}

// An uninstall that the installer would refuse says so in one line, before the reset removes the
// results, and the run goes on.
TEST_F(StoredTasks, UninstallOfAProductThatIsNotInstalled) {
    veltrin::test::ScratchFolder folder;
    const std::wstring config = folder / L"config.xml";
    const char code[] = "{6F2D8A41-3C55-4E1B-9A0C-5D7E8F9A1B2C}";
    veltrin::test::WriteFileBytes(config, std::string("<veltrin><productcode>") + code +
                                              "</productcode><logfile>" +
                                              WideToNarrow(folder / L"run.log") +
                                              "</logfile></veltrin>");
    Store({Task(L"A", L"C:\\a", 0)});
    veltrin::test::CapturedOutput output;
    TamberControl configured;
    ASSERT_EQ(configured.ReadConfigFile(config.c_str()), 0u);
    configured.SetPrintfCallback(&veltrin::test::CapturedOutput::Callback, &output);
    configured.Uninstall();
    EXPECT_EQ(output.text(),
              L"Uninstalling Veltrin Remedy Tool.\n"
              L"Error: msiexec.exe cannot uninstall product " +
                  LocaleToWide(code) + L" (" + ErrorText(ERROR_UNKNOWN_PRODUCT) + L")\n");
    EXPECT_NE(GetFileAttributesW(GetTaskStorePath()), INVALID_FILE_ATTRIBUTES)
        << "the results were removed";
}

TEST_F(StoredTasks, UninstallWithoutProductCodeStillResets) {
    Store({Task(L"A", L"C:\\a", kTaskPending)});
    control.Uninstall();
    EXPECT_EQ(captured.text().rfind(
                  L"Uninstalling Veltrin Remedy Tool.\nResetting pending boot tasks.\n\n", 0),
              0u)
        << captured.text();
    const std::wstring tail = L"Error: failed to read product code from config.xml\n";
    ASSERT_GE(captured.text().size(), tail.size());
    EXPECT_EQ(captured.text().substr(captured.text().size() - tail.size()), tail);
}

// The product code goes to the installer's command line: anything but a braced GUID is refused
// like a missing one, before the installer starts.
TEST_F(StoredTasks, UninstallRefusesAProductCodeThatIsNotABracedGuid) {
    veltrin::test::ScratchFolder folder;
    // The installer is out of reach, so that a code let through ends in a missing message rather
    // than in the end of this test program.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    _putenv(("PATH=" + WideToNarrow(folder.path())).c_str());
    for (const char* code :
         {"{6F2D8A41-3C55-4E1B-9A0C-5D7E8F9A1B2C} /l*v C:\\x.log",
          "6F2D8A41-3C55-4E1B-9A0C-5D7E8F9A1B2C", "{6F2D8A41-3C55-4E1B-9A0C-5D7E8F9A1B2C",
          "{6F2D8A41-3C55-4E1B-9A0C-5D7E8F9A1B2G}", "{6F2D8A41 3C55-4E1B-9A0C-5D7E8F9A1B2C}",
          "/i C:\\evil.msi"}) {
        SCOPED_TRACE(code);
        const std::wstring config = folder / L"config.xml";
        veltrin::test::WriteFileBytes(
            config, std::string("<veltrin><productcode>") + code + "</productcode><logfile>" +
                        WideToNarrow(folder / L"run.log") + "</logfile></veltrin>");
        veltrin::test::CapturedOutput output;  // outlives the control object, whose end prints
        TamberControl configured;
        ASSERT_EQ(configured.ReadConfigFile(config.c_str()), 0u);
        configured.SetPrintfCallback(&veltrin::test::CapturedOutput::Callback, &output);
        configured.Uninstall();
        const std::wstring tail = L"Error: failed to read product code from config.xml\n";
        ASSERT_GE(output.text().size(), tail.size());
        EXPECT_EQ(output.text().substr(output.text().size() - tail.size()), tail);
    }
    _putenv(("PATH=" + path).c_str());
}

TEST(SetRunOnce, QuotedProgramExitAndTheArgumentsWithoutReset) {
    TamberControl control;
    const wchar_t* arguments[] = {L"-reboot", L"-reset", L"-uninstall", L"-config",
                                  L"C:\\dir with space\\c.xml"};
    control.SetRunOnce(5, arguments);
    UniqueRegKey key;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                      0, KEY_ALL_ACCESS, key.put()),
        ERROR_SUCCESS);
    wchar_t value[1024] = {};
    DWORD bytes = sizeof(value), type = 0;
    ASSERT_EQ(RegQueryValueExW(key.get(), L"VeltrinRemedyTool", nullptr, &type,
                               reinterpret_cast<BYTE*>(value), &bytes),
              ERROR_SUCCESS);
    RegDeleteValueW(key.get(), L"VeltrinRemedyTool");
    wchar_t program[MAX_PATH];
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(std::wstring(value),
              L"\"" + std::wstring(program) +
                  L"\" -exit \"-reboot\" \"-uninstall\" \"-config\" \"C:\\dir with space\\c.xml\"");
    EXPECT_EQ(bytes, (wcslen(value) + 1) * sizeof(wchar_t)) << "stored with its terminating null";
}
