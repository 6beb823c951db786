/*
 * Tests for the scan areas: the path normalisation that every file area goes through, the areas a
 * path adds (pattern or plain, duplicates dropped), and the boot and system areas found on the
 * machine the tests run on. The area tests read the resulting list straight from the context's
 * engine session.
 */
#include "ScanAreas.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace veltrin;
using namespace veltrin::test;

// For example, "C:/Windows//System32/" turns its slashes into backslashes and merges the double
// one, and a trailing separator stays. A "\\?\" or "\\" prefix is kept while the separators after
// it are merged.
TEST(NormalisePath, SeparatorsPrefixesAndDriveRoots) {
    struct Case {
        const wchar_t* path;
        const wchar_t* expected;
    } cases[] = {
        {L"C:/Windows//System32/", L"C:\\Windows\\System32\\"},
        {L"C:", L"C:\\"},
        {L"c:", L"c:\\"},
        {L"C:\\Windows\\notepad.exe", L"C:\\Windows\\notepad.exe"},
        {L"\\\\?\\C:\\x//y", L"\\\\?\\C:\\x\\y"},
        {L"\\\\server\\share//dir", L"\\\\server\\share\\dir"},
    };
    for (const Case& c : cases) EXPECT_EQ(NormalisePath(c.path), c.expected) << c.path;
}

// Relative paths are resolved against the current directory, so the test moves into the scratch
// folder for the additions and moves back before any ASSERT can end the test early.
TEST(AddFileArea, PatternMakesAFolderAreaWithTheCleanedFullFolder) {
    ScratchFolder folder;
    wchar_t current[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, current);
    SetCurrentDirectoryW(folder.path().c_str());
    OutputSink output;
    ScanContext context(output);
    EXPECT_TRUE(AddFileArea(context, L"docs//old/*.doc"));
    EXPECT_TRUE(AddFileArea(context, L"docs/letter.txt"));
    EXPECT_TRUE(AddFileArea(context, L"docs/letter.txt"));  // equal areas are kept once
    // With wildcards off, "a?.exe" stays a plain path area instead of becoming a folder pattern,
    // as the last two expectations show.
    context.settings.wildcards = false;
    EXPECT_TRUE(AddFileArea(context, L"a?.exe"));
    SetCurrentDirectoryW(current);

    // Four additions give three areas, because the second "docs/letter.txt" equals one already
    // listed.
    ASSERT_EQ(context.session.areas.Count(), 3u);
    EXPECT_EQ(context.session.areas[0].kind, areaFolderPattern);
    EXPECT_EQ(context.session.areas[0].name, folder / L"docs\\old");
    EXPECT_EQ(context.session.areas[0].pattern, L"*.doc");
    EXPECT_EQ(context.session.areas[1].kind, areaPath);
    EXPECT_EQ(context.session.areas[1].name, folder / L"docs\\letter.txt");
    EXPECT_EQ(context.session.areas[2].kind, areaPath);
    EXPECT_EQ(context.session.areas[2].name, folder / L"a?.exe");
}

TEST(ScanAreas, BootAndSystemAreasOfThisMachine) {
    // The Wine prefix has one physical drive and the fixed drive C:.
    OutputSink output;
    ScanContext boot(output);
    ASSERT_TRUE(AddBootAreas(boot));
    ASSERT_GE(boot.session.areas.Count(), 2u);
    EXPECT_EQ(boot.session.areas[0].kind, areaBootRecord);
    EXPECT_EQ(boot.session.areas[0].name, L"\\\\.\\PHYSICALDRIVE0");
    EXPECT_EQ(boot.session.areas[0].values[2], 1u);
    // Boot records are added before any boot sector, so a second area that is no boot record means
    // only one physical drive was listed.
    EXPECT_NE(boot.session.areas[1].kind, areaBootRecord) << "PHYSICALDRIVE1 does not open";
    EXPECT_NE(boot.session.areas.Find(ScanArea(areaBootSector, L"\\\\.\\C:")), nullptr);

    ScanContext system(output);
    ASSERT_TRUE(AddSystemAreas(system, true));
    EXPECT_TRUE(system.outcome.systemScan);
    EXPECT_NE(system.session.areas.Find(ScanArea(areaBootSector, L"\\\\.\\C:")), nullptr);
    EXPECT_NE(system.session.areas.Find(ScanArea(areaPath, L"C:\\")), nullptr);
    // A: is skipped even when removable drives are asked for.
    for (const ScanArea& area : system.session.areas) EXPECT_NE(area.name.substr(0, 1), L"A");
}
