#include "ScanContext.h"

#include <gtest/gtest.h>

using namespace veltrin;

TEST(ScanList, EqualItemsOnceAndRemovalByMovingTheLast) {
    ScanList<std::wstring> list(&SameTextIgnoringCase);
    for (const wchar_t* item : {L"a", L"B", L"c", L"A", L"d", L"e", L"f"})
        EXPECT_TRUE(list.Add(item));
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
        {L"OV?", L"ovl", true}, {L"OV?", L"OV", false},  {L"OV?", L"ovlx", false},
        {L"EXE", L"exe", true}, {L"EXE", L"EX?", false}, {L".", L".", true},
        {L"XL?", L"XLS", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExtensionMatches(c.stored, c.extension), c.matches)
            << c.stored << " " << c.extension;
}

TEST(ScanContext, AreasCompareByKindAndNameAndBootRecordNumbers) {
    OutputSink output;
    ScanContext context(output);
    ScanArea folder(areaPath, L"C:\\x");
    ScanArea sameFolder(areaPath, L"C:\\x");
    ScanArea pattern{areaFolderPattern, L"C:\\x", L"*.doc"};
    ScanArea record(areaBootRecord, L"\\\\.\\PHYSICALDRIVE0");
    record.values[2] = 1;
    ScanArea otherRecord(areaBootRecord, L"\\\\.\\PHYSICALDRIVE0");
    otherRecord.values[2] = 2;
    for (const ScanArea& area : {folder, sameFolder, pattern, record, otherRecord})
        EXPECT_TRUE(context.session.areas.Add(area));
    EXPECT_EQ(context.session.areas.Count(), 4u);
    context.outcome.RaiseResult(792);
    context.outcome.RaiseResult(788);
    EXPECT_EQ(context.outcome.resultCode, 792u);
}

// The extension list answers as a list compared entry by entry would: a stored "?" matches any
// one character, the first matching entry in list order is the one found and removed, and the
// last entry moves into the place of a removed one.
TEST(ExtensionList, AnswersAsAnEntryByEntryComparison) {
    ExtensionList list;
    for (const wchar_t* entry : {L"EXE", L"OV?", L"?VL", L".", L"exe", L"ovl", L"O??"})
        EXPECT_TRUE(list.Add(entry));
    // "exe" equals "EXE" and "ovl" is matched by "OV?": neither is added again.
    ASSERT_EQ(list.Count(), 5u);
    const struct {
        const wchar_t* item;
        const wchar_t* found;  // null: none
    } lookups[] = {{L"exe", L"EXE"},   {L"OVX", L"OV?"}, {L"avl", L"?VL"},  {L"ovl", L"OV?"},
                   {L"OQQ", L"O??"},   {L".", L"."},     {L"EX?", nullptr}, {L"ov", nullptr},
                   {L"ovlx", nullptr}, {L"", nullptr}};
    for (const auto& l : lookups) {
        const std::wstring* found = list.Find(l.item);
        if (l.found == nullptr) {
            EXPECT_EQ(found, nullptr) << l.item;
        } else {
            ASSERT_NE(found, nullptr) << l.item;
            EXPECT_EQ(*found, l.found) << l.item;
        }
    }
    // "ovl" takes the first entry that matches it, "OV?"; the last entry, "O??", moves into its
    // place.
    EXPECT_TRUE(list.Remove(L"ovl"));
    ASSERT_EQ(list.Count(), 4u);
    EXPECT_EQ(list[1], L"O??");
    EXPECT_EQ(*list.Find(L"ovl"), L"O??");
    EXPECT_TRUE(list.Remove(L"absent"));
    EXPECT_EQ(list.Count(), 4u);
    list.Clear();
    EXPECT_EQ(list.Find(L"exe"), nullptr);
}

// As many entries as a hostile "ext" and "next" setting can name: each is added once and all go
// again (entry by entry, this took minutes).
TEST(ExtensionList, HundredThousandEntriesComeAndGo) {
    ExtensionList list;
    const size_t count = 100000;
    for (size_t i = 0; i < count; ++i) ASSERT_TRUE(list.Add(L"E" + std::to_wstring(i)));
    for (size_t i = 0; i < count; ++i) ASSERT_TRUE(list.Add(L"e" + std::to_wstring(i)));
    EXPECT_EQ(list.Count(), count);
    for (size_t i = 0; i < count; i += 2) list.Remove(L"e" + std::to_wstring(i));
    EXPECT_EQ(list.Count(), count / 2);
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(list.Find(L"E" + std::to_wstring(i)) != nullptr, i % 2 == 1) << i;
}
