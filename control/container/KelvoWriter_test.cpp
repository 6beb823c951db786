/*
 * Checks the writer's text-to-bytes encodings byte for byte, its error messages for bad sources,
 * the layouts it refuses and its part file names. Errors are matched as substrings of the
 * std::runtime_error text.
 */
#include "KelvoWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "KelvoTestSupport.h"

namespace kelvo {
namespace {

TEST(KelvoWriter, ExtListSourceBecomesRecordsAndStrings) {
    // The comment and blank lines are skipped but still counted, and "  .exe " is trimmed to
    // ".exe".
    const std::vector<uint8_t> bytes =
        BuildExtList("# comment\n\nlist 0x4200\n  .exe \n.dll\nlist 0\n");
    // Each record is key, count, data length and offset. List 0x4200 holds the 10 bytes
    // ".exe\0.dll\0" from offset 4 + 2 * 16 = 36, and the empty list 0 points right after them, at
    // 46.
    const std::vector<uint8_t> expected = {2,   0,    0,   0,  // two lists
                                           0,   0x42, 0,   0,   2, 0,   0,   0,   10,  0,
                                           0,   0,    36,  0,   0, 0,  // 0x4200: 2 strings at 36
                                           0,   0,    0,   0,   0, 0,   0,   0,   0,   0,
                                           0,   0,    46,  0,   0, 0,  // 0: empty, at 46
                                           '.', 'e',  'x', 'e', 0, '.', 'd', 'l', 'l', 0};
    EXPECT_EQ(bytes, expected);
}

TEST(KelvoWriter, ArchInfoSourceBecomesEntries) {
    const std::vector<uint8_t> bytes =
        BuildArchInfo("header 1 0x102\narchive Z\nqualifier Q\nextensions .a .b\narchive C\n");
    // 0x102 is written little-endian as 2, 1. Entry Z is 18 bytes, with its qualifier at 8 and an
    // 8-byte extension block at 10; C has only its 6-byte head and "C\0".
    const std::vector<uint8_t> expected = {
        8,  0, 2, 0, 1,  0, 2,   1,  // header: length, count, values
        18, 0, 8, 0, 10, 0, 'Z', 0, 'Q', 0, 8, 0, '.', 'a', 0, '.', 'b', 0,  // Z: qualifier, block
        8,  0, 0, 0, 0,  0, 'C', 0};                                         // C: neither
    EXPECT_EQ(bytes, expected);
}

// Each case must throw with its message somewhere in the text; a case that returns normally is
// reported by its message.
TEST(KelvoWriter, BadSourcesNameTheirLine) {
    struct Case {
        std::function<void()> build;
        const char* message;
    } cases[] = {
        {[] { BuildExtList(".exe\n"); }, "line 1: a string before the first \"list\" line"},
        {[] { BuildExtList("list 0\nlist x1\n"); }, "line 2: \"x1\" is not a number"},
        {[] { BuildExtList("list 0\n" + std::string(4095, 'a')); }, "line 2: a string must be"},
        {[] { BuildArchInfo("qualifier Q\n"); }, "line 1: \"qualifier\" before the first"},
        {[] { BuildArchInfo("header 1\n"); }, "line 1: \"header\" takes two values"},
        {[] { BuildArchInfo("header 1 65536\n"); }, "line 1: \"65536\" is not a number"},
        {[] { BuildArchInfo("archive A\nfoo\n"); }, "line 2: unknown keyword \"foo\""},
        {[] { BuildArchInfo("archive A\nextensions " + std::string(70000, 'e')); },
         "too many extensions"},
    };
    for (const Case& c : cases) {
        try {
            c.build();
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(KelvoWriter, RefusesLayoutsTheReaderCannotServe) {
    EXPECT_THROW(Build({Section("", {1})}), std::runtime_error);
    EXPECT_THROW(Build({Section("ninechars", {1})}), std::runtime_error);
    // One one-byte section already needs a TOC of 12 + 16 + 48 = 76 bytes, more than the 50-byte
    // part.
    EXPECT_THROW(Build({Section("a", {1})}, 50), std::runtime_error);  // TOC does not fit
    // Each part holds fewer than 130 bytes of data, so 20000 bytes would need more than 153 parts,
    // over the limit of 99.
    EXPECT_THROW(Build({Section("a", std::vector<uint8_t>(200 * 100))}, 130), std::runtime_error);
    std::vector<SectionInput> many;
    // 2000 entries of 36 bytes each make 72000 bytes of TOC.
    for (int i = 0; i < 2000; ++i) many.push_back(Section(std::to_string(i), {1}));
    EXPECT_THROW(Build(many), std::runtime_error);  // TOC above 64 KiB
}

TEST(KelvoWriter, PartNamesFollowTheContainerConvention) {
    EXPECT_EQ(PartFileName("dir/vdl", ".dat", ".d", 1), "dir/vdl.dat");
    EXPECT_EQ(PartFileName("dir/vdl", ".dat", ".d", 7), "dir/vdl.d07");
    EXPECT_EQ(PartFileName("x", ".vdb", ".v", 99), "x.v99");
    EXPECT_THROW(PartFileName("x", ".dat", ".d", 100), std::runtime_error);
}

}  // namespace
}  // namespace kelvo
