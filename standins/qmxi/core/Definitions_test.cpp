/*
 * Tests the definition parser and WildcardMatch. One source using every keyword is read back field
 * by field, a table of bad sources checks each exact "line N: reason" message and that the output
 * ends up empty, and a table of name patterns checks matching, including case and wildcard edge
 * cases.
 */
#include "Definitions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Parses text expected to be valid; a failure is reported with the parser's message, and the empty
// result is still returned, so the caller's checks fail as well.
qmxi::Definitions Parse(const std::string& text) {
    qmxi::Definitions defs;
    std::string error;
    EXPECT_TRUE(qmxi::ParseDefinitions(text.data(), text.size(), defs, error)) << error;
    return defs;
}

TEST(Definitions, ReadsEveryField) {
    const qmxi::Definitions defs = Parse(R"(# a comment line
version "2026.12.1"
date 20261212
error "locked*.bin" 0xA0040212

threat "Test.Appender"   # trailing comment
  type 2
  pattern @0-64 "MZ" 90 ?? 03 "body\x21"
  sha256 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad 3
  minsize 10
  maxsize 5000
  disinfect restore-from 0 -8 4
  disinfect truncate-stored 4
  removable no
  part object at-restart
  part regkey "HKLM\SOFTWARE\Bad\x41\\"
  part setvalue "HKCU\Software\Start Page" "about:blank"
  part process "bad.exe"
  pua kind 4
  pua category 3 "Spy \"thing\""
  pua secondary yes
end
)");
    EXPECT_EQ(defs.version, "2026.12.1");
    EXPECT_EQ(defs.date, 20261212u);
    ASSERT_EQ(defs.errorRules.size(), 1u);
    // Written with a 0x prefix and read as hex, since numbers are parsed with base 0.
    EXPECT_EQ(defs.errorRules[0].code, 0xA0040212u);
    ASSERT_EQ(defs.threats.size(), 1u);
    const qmxi::Threat& t = defs.threats[0];
    EXPECT_EQ(t.name, "Test.Appender");
    EXPECT_EQ(t.type, 2);
    ASSERT_EQ(t.patterns.size(), 1u);
    const std::vector<uint8_t> bytes = {'M', 'Z', 0x90, 0, 0x03, 'b', 'o', 'd', 'y', '!'};
    EXPECT_EQ(t.patterns[0].bytes, bytes);
    EXPECT_EQ(t.patterns[0].mask, (std::vector<uint8_t>{1, 1, 1, 0, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(t.patterns[0].minStart, 0u);
    EXPECT_EQ(t.patterns[0].maxStart, 64u);
    ASSERT_EQ(t.hashes.size(), 1u);
    EXPECT_TRUE(t.hashes[0].hasSize);
    EXPECT_EQ(t.hashes[0].digest[0], 0xba);
    EXPECT_EQ(t.minSize, 10u);
    EXPECT_EQ(t.maxSize, 5000u);
    ASSERT_EQ(t.recipe.size(), 2u);
    EXPECT_EQ(t.recipe[0].kind, qmxi::DisinfectStep::RestoreFrom);
    EXPECT_EQ(t.recipe[0].delta, -8);
    EXPECT_EQ(t.recipe[1].kind, qmxi::DisinfectStep::TruncateStored);
    EXPECT_FALSE(t.removable);
    ASSERT_EQ(t.parts.size(), 4u);
    EXPECT_EQ(t.parts[0].kind, qmxi::Part::Object);
    EXPECT_TRUE(t.parts[0].atRestart);
    EXPECT_EQ(t.parts[1].path, "HKLM\\SOFTWARE\\BadA\\");
    EXPECT_EQ(t.parts[2].text, "about:blank");
    EXPECT_EQ(t.parts[3].kind, qmxi::Part::Process);
    EXPECT_EQ(t.pua.kind, 4u);
    EXPECT_EQ(t.pua.categoryName, "Spy \"thing\"");
    EXPECT_TRUE(t.pua.secondary);
}

// The sources fail at different stages: in the tokeniser, in pattern checks, at 'end', at Finish
// and at top level. 'date -1' fails on its sign before any range check, while 99999999999 is a
// number above UINT32_MAX.
TEST(Definitions, RefusesBadSourceWithTheLine) {
    struct Case {
        const char* source;
        const char* error;
    } cases[] = {
        {"threat \"A\"\n pattern \"abc\"\n", "line 3: threat 'A' has no 'end'"},
        {"threat \"A\"\nend\n", "line 2: threat 'A' has no pattern or hash"},
        {"threat \"A\"\n pattern ab ?? cd\nend\n",
         "line 2: pattern needs 3 literal bytes in a row"},
        {"threat \"A\"\n pattern abc\nend\n", "line 2: odd number of hex digits in 'abc'"},
        {"threat \"A\"\n pattern \"abc\nend\n", "line 2: unterminated string"},
        {"threat \"A\"\n pattern @9-2 \"abc\"\nend\n", "line 2: placement range is reversed"},
        {"threat \"A\"\n sha256 1234\nend\n", "line 2: a sha256 digest has 64 hex digits"},
        {"threat \"A\"\n pattern \"abc\"\n colour red\nend\n",
         "line 3: unknown keyword 'colour' in a threat"},
        {"threat \"\"\n", "line 1: empty threat name"},
        {"date -1\n", "line 1: '-1' is not a number"},
        {"date 99999999999\n", "line 1: '99999999999' is not a number in range"},
        {"threat \"A\"\n pattern \"abc\"\n part registry \"x\"\nend\n",
         "line 3: unknown part 'registry'"},
        {"threat \"A\"\n pattern \"abc\"\n disinfect shred\nend\n",
         "line 3: unknown disinfect step 'shred' or wrong arguments"},
        {"\"loose\"\n", "line 1: a line starts with a keyword"},
    };
    for (const Case& c : cases) {
        qmxi::Definitions defs;
        // Prefilled with a stale version to show that a failed parse empties the output.
        defs.version = "stale";
        std::string error;
        EXPECT_FALSE(qmxi::ParseDefinitions(c.source, std::strlen(c.source), defs, error))
            << c.source;
        EXPECT_EQ(error, c.error) << c.source;
        EXPECT_TRUE(defs.threats.empty() && defs.version.empty()) << c.source;
    }
}

// A quoted pattern of kMaxPatternBytes + 1 bytes is one too many; the limit applies to the byte
// count after decoding.
TEST(Definitions, PatternLongerThanTheLimitIsRefused) {
    const std::string source =
        "threat \"A\"\n pattern \"" + std::string(qmxi::kMaxPatternBytes + 1, 'x') + "\"\nend\n";
    qmxi::Definitions defs;
    std::string error;
    EXPECT_FALSE(qmxi::ParseDefinitions(source.data(), source.size(), defs, error));
    EXPECT_EQ(error, "line 2: pattern too long");
}

TEST(Definitions, WildcardMatch) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"*.doc", "Report.DOC", true},
        {"*.doc", "report.docx", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*", "", true},
        {"lock*.bin", "locked-1.bin", true},
        {"x*y*z", "xaybzc", false},
    };
    // 'x*y*z' on 'xaybzc' fails because the stars can absorb characters but the final z must end
    // the text, which ends in c.
    for (const Case& c : cases) {
        EXPECT_EQ(qmxi::WildcardMatch(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
    }
}

}  // namespace
