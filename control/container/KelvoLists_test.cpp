/*
 * Exercises the extlist and archinfo readers over containers built in memory. Well-formed sections
 * come from BuildExtList and BuildArchInfo sources, damaged ones are written byte by byte, and
 * both creators are called with bad arguments. The fixture opens a container for each case, and
 * its TearDown releases it and checks that no file handle stays open. Most damaged cases call the
 * failing method twice to show that a reader keeps its state after an error.
 */
#include <gtest/gtest.h>

#include <functional>

#include "KelvoTestSupport.h"

namespace kelvo {
namespace {

class ListTest : public ::testing::Test {
protected:
    // Builds a container holding these sections and opens it.
    void Open(const std::vector<SectionInput>& sections) {
        Install(Build(sections, 2000));
        // An open failure stops the test here, since every later check needs the container.
        ASSERT_EQ(OpenContainer(container_), KelvoOk);
    }
    void TearDown() override {
        // Releasing the container must close every file it opened, so a leaked section stream
        // would leave a handle counted.
        container_.Reset();
        EXPECT_EQ(MemoryFiles::Get().OpenHandles(), 0);
    }
    Ref<Kelvotainer> container_;
};

// Reads every string of the selected list with a generous buffer.
std::vector<std::string> Strings(KelvoExtList* list) {
    std::vector<std::string> out;
    for (;;) {
        char buffer[4096];
        uint32_t length = sizeof buffer;
        const uint16_t code = list->NextString(buffer, &length);
        // KelvoNoMoreStrings is the normal end. Any other failure is reported and also breaks the
        // loop, so a reader stuck on an error can't spin forever.
        if (code == KelvoNoMoreStrings) break;
        EXPECT_EQ(code, KelvoOk);
        if (code != KelvoOk) break;
        // With a generous buffer nothing is cut, so the reported length must equal the copied
        // string's length.
        EXPECT_EQ(length, std::strlen(buffer));
        out.push_back(buffer);
    }
    return out;
}

TEST_F(ListTest, ExtListSelectsByKeyOrFallsBackToTheDefault) {
    // The source holds three lists: key 0x4200 with three strings, key 0 as the default with two,
    // and key 7 with none.
    Open({Section("extlist",
                  BuildExtList("list 0x4200\n.exe\n.dll\n...\nlist 0\n.com\n.scr\nlist 7\n"), true,
                  true, true)});
    Ref<KelvoExtList> list;
    ASSERT_EQ(CreateKelvotainExtList(list.out(), &IKelvoExtList, container_.get(), nullptr),
              KelvoOk);

    char buffer[16];
    uint32_t length = sizeof buffer;
    EXPECT_EQ(list->NextString(buffer, &length), KelvoNoList);  // nothing selected yet

    // The count starts at 99 so the test can see SelectList overwrite it.
    uint32_t count = 99;
    EXPECT_EQ(list->SelectList(0x4200, &count), KelvoOk);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(Strings(list.get()), (std::vector<std::string>{".exe", ".dll", "..."}));
    length = sizeof buffer;
    // After three strings the record's count of 3 ends the list.
    EXPECT_EQ(list->NextString(buffer, &length), KelvoNoMoreStrings);

    // No record has key 0x1234, so the key-0 list is chosen and the code says so.
    EXPECT_EQ(list->SelectList(0x1234, &count), KelvoDefaultListSelected);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Strings(list.get()), (std::vector<std::string>{".com", ".scr"}));

    EXPECT_EQ(list->SelectList(7, &count), KelvoOk);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(Strings(list.get()).empty());

    // Selecting again starts the list over.
    EXPECT_EQ(list->SelectList(0x4200, &count), KelvoOk);
    EXPECT_EQ(Strings(list.get()).size(), 3u);
}

TEST_F(ListTest, ExtListWithoutDefaultAnswersNoList) {
    // The only section is named mylist, so the default name finds nothing and creation answers
    // KelvoNoSection.
    Open({Section("mylist", BuildExtList("list 5\n.a\n"))});
    Ref<KelvoExtList> list;
    EXPECT_EQ(CreateKelvotainExtList(list.out(), &IKelvoExtList, container_.get(), nullptr),
              KelvoNoSection);
    ASSERT_EQ(CreateKelvotainExtList(list.out(), &IKelvoExtList, container_.get(), "mylist"),
              KelvoOk);
    uint32_t count = 99;
    // With neither key 6 nor a key-0 default, the count is cleared and the failure is also kept as
    // the list's last error.
    EXPECT_EQ(list->SelectList(6, &count), KelvoNoList);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(list->LastError(), KelvoNoList);
    EXPECT_EQ(list->SelectList(5, &count), KelvoOk);
    EXPECT_EQ(count, 1u);
}

// 700 short strings plus one of 4094 characters need several 4096-byte chunks, so strings cross
// chunk edges and are read again at the start of the next chunk.
TEST_F(ListTest, ExtListStringsSpanManyChunksAndAreCutToTheBuffer) {
    std::string source = "list 0\n";
    std::vector<std::string> expected;
    for (int i = 0; i < 700; ++i) expected.push_back(".ext" + std::to_string(i * 7919));
    expected.push_back(std::string(4094, 'L'));  // the longest string a list can hold
    expected.push_back(".last");
    for (const std::string& s : expected) source += s + "\n";
    Open({Section("extlist", BuildExtList(source), true)});
    Ref<KelvoExtList> list;
    ASSERT_EQ(CreateKelvotainExtList(list.out(), &IKelvoExtList, container_.get(), nullptr),
              KelvoOk);
    uint32_t count = 0;
    ASSERT_EQ(list->SelectList(0, &count), KelvoOk);
    EXPECT_EQ(count, expected.size());
    EXPECT_EQ(Strings(list.get()), expected);

    // Selecting again rewinds, so the first string, ".ext0", comes next.
    ASSERT_EQ(list->SelectList(0, &count), KelvoOk);
    char small[4];
    uint32_t length = sizeof small;
    // A 4-byte buffer takes three characters and the zero, so length reports 3 rather than the
    // full 5.
    EXPECT_EQ(list->NextString(small, &length), KelvoTextCut);
    EXPECT_EQ(std::string(small), ".ex");
    EXPECT_EQ(length, 3u);
    // A zero length is refused before any string is used up, which is why the next call cuts the
    // second string, ".ext7919".
    length = 0;
    EXPECT_EQ(list->NextString(small, &length), KelvoBadArgument);
    length = sizeof small;
    EXPECT_EQ(list->NextString(small, &length), KelvoTextCut);  // the second string, cut
    EXPECT_EQ(std::string(small), ".ex");
}

// Hand-made "extlist" sections: K, then records of key, count, length, offset.
std::vector<uint8_t> RawExtList(std::vector<uint32_t> words, const std::string& strings) {
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    out.insert(out.end(), strings.begin(), strings.end());
    return out;
}

TEST_F(ListTest, DamagedExtListsAnswerCodesAndNeverReadOutside) {
    using namespace std::string_literals;
    // Each case holds the expected codes from creating the list, from selecting key 0 and from the
    // first NextString. The last two are skipped when creation fails.
    struct Case {
        const char* what;
        std::vector<uint8_t> section;
        uint16_t create, select, next;
    } cases[] = {
        {"too short for K", {1, 0}, KelvoFormatError, 0, 0},
        {"records beyond the section", RawExtList({0xFFFFFFFF}, ""), KelvoFormatError, 0, 0},
        {"offset beyond the section", RawExtList({1, 0, 1, 4, 1000}, "abc\0"s), KelvoOk, KelvoOk,
         KelvoOutOfRange},
        {"length beyond the section", RawExtList({1, 0, 1, 400, 20}, "abc\0"s), KelvoOk, KelvoOk,
         KelvoFormatError},
        {"no zero byte", RawExtList({1, 0, 1, 3, 20}, "abc"), KelvoOk, KelvoOk, KelvoFormatError},
        {"more strings than data", RawExtList({1, 0, 2, 4, 20}, "abc\0"s), KelvoOk, KelvoOk,
         KelvoOk},
        {"string of 4096 bytes", RawExtList({1, 0, 1, 4097, 20}, std::string(4096, 'x') + "\0"s),
         KelvoOk, KelvoOk, KelvoFormatError},
    };
    for (const Case& c : cases) {
        Open({Section("extlist", c.section)});
        Ref<KelvoExtList> list;
        ASSERT_EQ(CreateKelvotainExtList(list.out(), &IKelvoExtList, container_.get(), nullptr),
                  c.create)
            << c.what;
        if (c.create != KelvoOk) continue;
        uint32_t count = 0;
        ASSERT_EQ(list->SelectList(0, &count), c.select) << c.what;
        char buffer[64];
        uint32_t length = sizeof buffer;
        // For example, "offset beyond the section" fails at the seek to 1000 in a 24-byte section,
        // "length beyond the section" reads 4 of the 400 bytes asked for, and "string of 4096
        // bytes" finds no zero in its first 4096-byte chunk.
        EXPECT_EQ(list->NextString(buffer, &length), c.next) << c.what;
        if (c.next == KelvoOk) {
            // The second string is missing from the data.
            length = sizeof buffer;
            EXPECT_EQ(list->NextString(buffer, &length), KelvoFormatError) << c.what;
        } else {
            // The reader keeps working: the same failure again, not a crash or a different state.
            length = sizeof buffer;
            EXPECT_EQ(list->NextString(buffer, &length), c.next) << c.what;
        }
    }
}

// Three archives under header values 3 and 9. The first gathers three extensions from two
// extensions lines, the second has no qualifier, and the third has no extensions.
const char kArchSource[] = R"(# archive types
header 3 9
archive ZIPOPT
qualifier PK
extensions .zip .jar
extensions .apk
archive CABOPT
extensions .cab
archive ARJOPT
qualifier ARJ
)";

TEST_F(ListTest, ArchListHandsOutEveryEntryWithItsStrings) {
    Open({Section("archinfo", BuildArchInfo(kArchSource), true, true, true)});
    Ref<KelvoArchList> list;
    ASSERT_EQ(CreateKelvotainArchList(list.out(), &IKelvoArchList, container_.get(), nullptr),
              KelvoOk);
    uint16_t v1 = 0, v2 = 0, count = 0;
    EXPECT_EQ(list->GetHeaderValues(&v1, &v2), KelvoOk);
    EXPECT_EQ(v1, 3);
    EXPECT_EQ(v2, 9);
    // Either out pointer may be null, but not both.
    EXPECT_EQ(list->GetHeaderValues(nullptr, &v2), KelvoOk);
    EXPECT_EQ(list->GetHeaderValues(nullptr, nullptr), KelvoBadArgument);
    // Reset answers the header's count, one for each archive line.
    EXPECT_EQ(list->Reset(&count), KelvoOk);
    EXPECT_EQ(count, 3);

    struct Expected {
        const char* option;
        const char* qualifier;  // null: none
        std::vector<std::string> extensions;
    } expected[] = {{"ZIPOPT", "PK", {".zip", ".jar", ".apk"}},
                    {"CABOPT", nullptr, {".cab"}},
                    {"ARJOPT", "ARJ", {}}};
    // The second pass follows the Reset at the end of the first and must see the same entries
    // again.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Expected& e : expected) {
            Ref<KelvoArchInfo> entry;
            ASSERT_EQ(list->Next(&IKelvoArchInfo, entry.out()), KelvoOk) << e.option;
            char text[64];
            EXPECT_EQ(entry->GetOptionName(text, sizeof text), KelvoOk);
            EXPECT_STREQ(text, e.option);
            // The x survives only if GetQualifier writes nothing, and it writes an empty string
            // even when there is no qualifier.
            text[0] = 'x';
            EXPECT_EQ(entry->GetQualifier(text, sizeof text),
                      e.qualifier ? KelvoOk : KelvoNoQualifier);
            EXPECT_STREQ(text, e.qualifier ? e.qualifier : "");
            uint32_t n = 0;
            EXPECT_EQ(entry->GetExtensionCount(&n), KelvoOk);
            EXPECT_EQ(n, e.extensions.size());
            for (const std::string& ext : e.extensions) {
                EXPECT_EQ(entry->NextExtension(text, sizeof text), KelvoOk);
                EXPECT_EQ(text, ext);
            }
            EXPECT_EQ(entry->NextExtension(text, sizeof text), KelvoNoMoreStrings);
            if (!e.extensions.empty()) {
                EXPECT_EQ(entry->GetExtensionCount(&n), KelvoOk);  // rewinds
                // Size 3 leaves room for two characters, so ".zip" comes back as ".z".
                EXPECT_EQ(entry->NextExtension(text, 3), KelvoTextCut);
                EXPECT_EQ(text, e.extensions[0].substr(0, 2));
            }
        }
        Ref<KelvoArchInfo> none;
        EXPECT_EQ(list->Next(&IKelvoArchInfo, none.out()), KelvoNoMoreEntries);
        // Past the last entry the out pointer stays empty.
        EXPECT_FALSE(none);
        EXPECT_EQ(list->Reset(nullptr), KelvoOk);
    }
    // An entry outlives its list.
    Ref<KelvoArchInfo> kept;
    // Asking for IKelvoUnknown still hands out an entry.
    ASSERT_EQ(list->Next(&IKelvoUnknown, kept.out()), KelvoOk);
    // The list is released before the entry is read, which shows the entry holds its own bytes.
    list.Reset();
    char text[8];
    // Size 4 holds "ZIP" and the zero.
    EXPECT_EQ(kept->GetOptionName(text, 4), KelvoTextCut);
    EXPECT_STREQ(text, "ZIP");
}

// Hand-made "archinfo": the 8-byte header, then entries given as raw bytes.
std::vector<uint8_t> RawArchInfo(uint16_t headerLength, uint16_t count,
                                 const std::vector<std::vector<uint8_t>>& entries) {
    // Only the low byte of each header word is written, and the two header values are always 1 and
    // 2.
    std::vector<uint8_t> out = {
        static_cast<uint8_t>(headerLength), 0, static_cast<uint8_t>(count), 0, 1, 0, 2, 0};
    for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
    return out;
}

TEST_F(ListTest, DamagedArchListsAnswerCodes) {
    // A minimal entry: length 12, no qualifier, no extension block, the option OPT and two spare
    // zero bytes.
    const std::vector<uint8_t> good = {12, 0, 0, 0, 0, 0, 'O', 'P', 'T', 0, 0, 0};
    struct Case {
        const char* what;
        std::vector<uint8_t> section;
        uint16_t create, next;
    } cases[] = {
        {"short header", {8, 0, 1}, KelvoFormatError, 0},
        {"header length 7", RawArchInfo(7, 1, {good}), KelvoFormatError, 0},
        {"entry length 5", RawArchInfo(8, 1, {{5, 0, 0, 0, 0}}), KelvoOk, KelvoFormatError},
        {"entry past the end", RawArchInfo(8, 1, {{40, 0, 0, 0, 0, 0, 'O', 0}}), KelvoOk,
         KelvoFormatError},
        {"option without zero", RawArchInfo(8, 1, {{8, 0, 0, 0, 0, 0, 'O', 'P'}}), KelvoOk,
         KelvoFormatError},
        {"qualifier outside", RawArchInfo(8, 1, {{8, 0, 9, 0, 0, 0, 'O', 0}}), KelvoOk,
         KelvoFormatError},
        {"qualifier without zero", RawArchInfo(8, 1, {{9, 0, 8, 0, 0, 0, 'O', 0, 'Q'}}), KelvoOk,
         KelvoFormatError},
        {"block past the entry", RawArchInfo(8, 1, {{10, 0, 0, 0, 8, 0, 'O', 0, 9, 0}}), KelvoOk,
         KelvoFormatError},
        {"block length 1", RawArchInfo(8, 1, {{10, 0, 0, 0, 8, 0, 'O', 0, 1, 0}}), KelvoOk,
         KelvoFormatError},
        {"extension without zero", RawArchInfo(8, 1, {{11, 0, 0, 0, 8, 0, 'O', 0, 3, 0, 'e'}}),
         KelvoOk, KelvoFormatError},
        {"empty extension ends the block",
         RawArchInfo(8, 1, {{13, 0, 0, 0, 8, 0, 'O', 0, 5, 0, 0, 'x', 0}}), KelvoOk, KelvoOk},
        {"count above the entries", RawArchInfo(8, 2, {good}), KelvoOk, KelvoOk},
    };
    for (const Case& c : cases) {
        Open({Section("archinfo", c.section)});
        Ref<KelvoArchList> list;
        ASSERT_EQ(CreateKelvotainArchList(list.out(), &IKelvoArchList, container_.get(), nullptr),
                  c.create)
            << c.what;
        if (c.create != KelvoOk) continue;
        Ref<KelvoArchInfo> entry;
        // For example, "qualifier outside" points at byte 9 of an 8-byte entry, "block past the
        // entry" gives length 9 to a block at offset 8 of a 10-byte entry, and "empty extension
        // ends the block" stops at the zero at byte 10 without reading the x.
        EXPECT_EQ(list->Next(&IKelvoArchInfo, entry.out()), c.next) << c.what;
        // The entry pointer is set only on success.
        EXPECT_EQ(bool(entry), c.next == KelvoOk) << c.what;
        if (c.next == KelvoOk) {
            // n starts at 9 so the test sees a real 0 written.
            uint32_t n = 9;
            EXPECT_EQ(entry->GetExtensionCount(&n), KelvoOk);
            EXPECT_EQ(n, 0u) << c.what;
            // A count larger than the entries runs into the section's end.
            if (std::string(c.what) == "count above the entries") {
                EXPECT_EQ(list->Next(&IKelvoArchInfo, entry.out()), KelvoFormatError);
            }
        } else {
            // Still working: the same answer again.
            EXPECT_EQ(list->Next(&IKelvoArchInfo, entry.out()), c.next) << c.what;
        }
    }
}

TEST_F(ListTest, CreatorsCheckTheirArguments) {
    Open({Section("extlist", BuildExtList("list 0\n.a\n")),
          Section("archinfo", BuildArchInfo("archive A\n"))});
    // A non-null sentinel shows that the creator clears the out pointer even when it rejects the
    // call.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateKelvotainExtList(&object, &IKelvoExtList, nullptr, nullptr), KelvoBadArgument);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CreateKelvotainExtList(nullptr, &IKelvoExtList, container_.get(), nullptr),
              KelvoBadArgument);
    object = reinterpret_cast<void*>(1);
    // An ExtList doesn't offer IKelvoArchList, so the interface is refused after the section has
    // loaded.
    EXPECT_EQ(CreateKelvotainExtList(&object, &IKelvoArchList, container_.get(), nullptr),
              KelvoNoInterface);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CreateKelvotainArchList(&object, nullptr, container_.get(), nullptr),
              KelvoBadArgument);
    // IKelvoUnknown is accepted, and the pointer is then used as a KelvoArchList directly.
    ASSERT_EQ(CreateKelvotainArchList(&object, &IKelvoUnknown, container_.get(), nullptr), KelvoOk);
    auto* list = static_cast<KelvoArchList*>(object);
    Ref<KelvoArchInfo> entry;
    EXPECT_EQ(list->Next(&IKelvoStream, entry.out()), KelvoNoInterface);
    EXPECT_EQ(list->Next(&IKelvoArchInfo, entry.out()),
              KelvoOk);  // the refused entry was not used up
    // The creator's reference is the list's only one, because the entry keeps its own bytes, so
    // Release answers 0.
    EXPECT_EQ(list->Release(), 0);
}

}  // namespace
}  // namespace kelvo
