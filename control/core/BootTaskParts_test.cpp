/*
 * Table-driven tests for two boot-task helpers: ToolFolderProblem must accept short folders, with
 * or without a trailing separator, and refuse folders that are too long or that hold '%', quoting
 * the folder in its message; NeedsOfPendingTasks must work out from each task's command and status
 * which parts the pending tasks need.
 */
#include "BootTaskParts.h"

#include <gtest/gtest.h>

#include <string>

using namespace veltrin;

// The longest path in the tool folder is the boot driver's INF file (folder "PXRBootDriver", file
// "PXRBootDriver.INF": 31 characters): with the separator, a folder of 228 characters brings it
// to 260, which neither the helper nor the service manager can reach.
TEST(ToolFolderProblem, RefusesFoldersTheServiceManagerCannotStartFrom) {
    // A three-character root padded with 'a' to 227, 228 and 252 characters in all: 228 + 1 + 31
    // gives the 260 the message names, and 252 + 1 + 31 gives 284.
    const std::wstring base = L"C:\\";
    struct Case {
        std::wstring folder;
        const wchar_t* says;  // part of the text, or nullptr for no problem
    };
    const Case cases[] = {
        {L"C:\\Program Files\\Veltrin Remedy Tool", nullptr},
        {L"C:\\Program Files\\Veltrin Remedy Tool\\", nullptr},
        {base + std::wstring(227 - base.size(), L'a'), nullptr},
        {base + std::wstring(228 - base.size(), L'a'), L"would reach 260 characters"},
        {base + std::wstring(252 - base.size(), L'a'), L"would reach 284 characters"},
        {L"C:\\%TEMP%\\tool", L"holds \"%\", which the service manager would expand"},
        {L"C:\\100%\\tool", L"holds \"%\""},
    };
    for (const Case& c : cases) {
        // Failures report the folder's length, which is enough to tell the cases apart.
        SCOPED_TRACE(c.folder.size());
        const std::wstring problem = ToolFolderProblem(c.folder);
        if (c.says == nullptr) {
            EXPECT_EQ(problem, L"");
        } else {
            // Each wide character is narrowed to a char so gtest can print the text; the folders
            // used here are plain ASCII.
            EXPECT_NE(problem.find(c.says), std::wstring::npos) << std::string(
                problem.begin(), problem.end());
            EXPECT_NE(problem.find(L"\"" + c.folder + L"\""), std::wstring::npos);
        }
    }
}

TEST(NeedsOfPendingTasks, FileAndDriverTasksNeedTheBootProgramRegistryTasksTheService) {
    // Builds a task with status kTaskPending and one path; only its command differs between calls.
    auto pending = [](const wchar_t* command) {
        return BootTaskComponentResult(
            BootTaskComponent(L"0", L"T", command, L"x", kTaskPending, {L"p"}));
    };
    struct Case {
        BootTaskResultList results;
        bool bootProgram, bootDriver, cleanupService;
    };
    // The last case has status 0 rather than pending, so it needs nothing whatever its command.
    const Case cases[] = {
        {{}, false, false, false},
        {{pending(kCommandDeleteFile)}, true, false, false},
        {{pending(kCommandDriverDeleteDriverKey)}, true, true, false},
        {{pending(kCommandDeleteKeyValue), pending(kCommandRenameFile)}, true, false, true},
        {{BootTaskComponentResult(
             BootTaskComponent(L"0", L"T", kCommandDeleteKey, L"x", 0, {L"p"}))},
         false, false, false},
    };
    for (const Case& c : cases) {
        const PendingNeeds needs = NeedsOfPendingTasks(c.results);
        EXPECT_EQ(needs.bootProgram, c.bootProgram);
        EXPECT_EQ(needs.bootDriver, c.bootDriver);
        EXPECT_EQ(needs.cleanupService, c.cleanupService);
    }
}
