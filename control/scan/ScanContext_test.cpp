#include "ScanContext.h"

#include <gtest/gtest.h>

using namespace veltrin;

TEST(ScanList, EqualItemsOnceAndRemovalByMovingTheLast) {
    ScanList<std::wstring> list(&SameTextIgnoringCase);
    for (const wchar_t* item : {L"a", L"B", L"c", L"A", L"d", L"e", L"f"}) EXPECT_TRUE(list.Add(item));
    ASSERT_EQ(list.Count(), 6u);
    EXPECT_TRUE(list.Remove(L"b"));
    EXPECT_EQ(list[1], L"f") << "the last item moves into the gap";
    EXPECT_TRUE(list.Remove(L"absent"));
    EXPECT_EQ(list.Count(), 5u);
}

TEST(ScanList, ExtensionEntries) {
    struct Case {
        const wchar_t* stored;
        const wchar_t* extension;
        bool matches;
    } cases[] = {
        {L"OV?", L"ovl", true}, {L"OV?", L"OV", false}, {L"OV?", L"ovlx", false},
        {L"EXE", L"exe", true}, {L"EXE", L"EX?", false}, {L".", L".", true}, {L"XL?", L"XLS", true},
    };
    for (const Case& c : cases) EXPECT_EQ(ExtensionMatches(c.stored, c.extension), c.matches) << c.stored << " " << c.extension;
}

TEST(ScanContext, AreasCompareByKindAndNameAndBootRecordNumbers) {
    ScanContext context;
    ScanArea folder(areaPath, L"C:\\x");
    ScanArea sameFolder(areaPath, L"C:\\x");
    ScanArea pattern{areaFolderPattern, L"C:\\x", L"*.doc"};
    ScanArea record(areaBootRecord, L"\\\\.\\PHYSICALDRIVE0");
    record.values[2] = 1;
    ScanArea otherRecord(areaBootRecord, L"\\\\.\\PHYSICALDRIVE0");
    otherRecord.values[2] = 2;
    for (const ScanArea& area : {folder, sameFolder, pattern, record, otherRecord}) EXPECT_TRUE(context.areas.Add(area));
    EXPECT_EQ(context.areas.Count(), 4u);
    context.RaiseResult(792);
    context.RaiseResult(788);
    EXPECT_EQ(context.resultCode, 792u);
}
