/*
 * Puts a query answering from a file-level record in place of the system's, then runs every
 * predicate of WindowsVersion.h over a table of systems and compares each with its expected
 * column. Each failure message names its case. The system's query is put back at the end, so later
 * tests read the real version again.
 */
#include "WindowsVersion.h"

#include <gtest/gtest.h>

using namespace veltrin;

namespace {

// The record the replaced query answers with; platform 0 stands for a system that does not answer.
OSVERSIONINFOEXW answer;

// A platform id of 0 makes the query report failure, so the "no answer" case drives each
// predicate's unknown branch: version 0, 9x true, Terminal Services absent.
bool Answer(OSVERSIONINFOEXW& version) {
    version = answer;
    return answer.dwPlatformId != 0;
}

struct SystemCase {
    const char* system;
    DWORD platform, major, minor;
    WORD suites;
    int version;
    bool xpOrLater, nine;
    TerminalSuite terminal;
};

const WORD kBothSuites = VER_SUITE_TERMINAL | VER_SUITE_SINGLEUSERTS;

}  // namespace

TEST(WindowsVersion, EachPredicateReadsTheOneRecord) {
    const SystemCase cases[] = {
        {"no answer", 0, 0, 0, 0, 0, false, true, TerminalSuite::absent},
        {"Windows 98", VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0, 410, false, true,
         TerminalSuite::absent},
        {"NT 4", VER_PLATFORM_WIN32_NT, 4, 0, kBothSuites, 400, false, false,
         TerminalSuite::askRegistry},
        {"2000 without Terminal Services", VER_PLATFORM_WIN32_NT, 5, 0, VER_SUITE_TERMINAL, 500,
         false, false, TerminalSuite::absent},
        {"XP", VER_PLATFORM_WIN32_NT, 5, 1, kBothSuites, 501, true, false, TerminalSuite::present},
        {"Vista", VER_PLATFORM_WIN32_NT, 6, 0, VER_SUITE_SINGLEUSERTS, 600, true, false,
         TerminalSuite::absent},
    };
    // Kept so it can be restored after the loop; the last check then expects the real system to
    // report NT.
    const WindowsVersionQuery system = WindowsVersionSource();
    WindowsVersionSource() = &Answer;
    for (const SystemCase& c : cases) {
        // Cleared before each case so fields of the previous one, such as its suite mask, cannot
        // carry over.
        answer = OSVERSIONINFOEXW();
        answer.dwPlatformId = c.platform;
        answer.dwMajorVersion = c.major;
        answer.dwMinorVersion = c.minor;
        answer.wSuiteMask = c.suites;
        EXPECT_EQ(WindowsPlatformId(), c.platform) << c.system;
        EXPECT_EQ(WindowsVersion(), c.version) << c.system;
        EXPECT_EQ(IsWindowsXpOrLater(), c.xpOrLater) << c.system;
        EXPECT_EQ(IsWindows9x(), c.nine) << c.system;
        EXPECT_EQ(TerminalServicesSuite(), c.terminal) << c.system;
    }
    WindowsVersionSource() = system;
    EXPECT_EQ(WindowsPlatformId(), DWORD(VER_PLATFORM_WIN32_NT));
}
