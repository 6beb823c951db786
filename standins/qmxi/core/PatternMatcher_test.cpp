/*
 * Tests the pattern matcher by checking the earliest match offset of each threat against
 * hand-worked answers and against a plain byte-by-byte search. Parse builds Definitions from
 * definition text, and a PatternSet is built from those. Offsets runs one MatchSession over an
 * object fed in pieces of a chosen size and collects one offset per threat, with kNoMatch where a
 * threat never matched. Each test repeats the run over several piece sizes, so a match split
 * across piece boundaries must give the same answer as one that arrives whole.
 */
#include "PatternMatcher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "TestPatterns.h"

namespace {

qmxi::Definitions Parse(const std::string& text) {
    qmxi::Definitions defs;
    std::string error;
    // A parse failure fails the test and prints the parser's message, but the test goes on with
    // whatever was parsed.
    EXPECT_TRUE(qmxi::ParseDefinitions(text.data(), text.size(), defs, error)) << error;
    return defs;
}

// Match offsets of every threat when `data` is fed in pieces of `piece` bytes.
std::vector<uint64_t> Offsets(const qmxi::PatternSet& set, const std::string& data, size_t piece) {
    qmxi::MatchSession session(set);
    // The last piece may be shorter: 10 bytes in pieces of 4 are fed as 4, 4 and 2.
    for (size_t at = 0; at < data.size(); at += piece) {
        session.Feed(reinterpret_cast<const uint8_t*>(data.data()) + at,
                     std::min(piece, data.size() - at));
    }
    // Offsets are read only after Finish, once the whole object has been fed.
    session.Finish();
    std::vector<uint64_t> offsets;
    for (size_t t = 0; t < set.ThreatCount(); ++t) offsets.push_back(session.MatchOffset(t));
    return offsets;
}

constexpr uint64_t kNo = qmxi::MatchSession::kNoMatch;

TEST(PatternMatcher, WildcardsPlacementAndChunking) {
    const qmxi::Definitions defs = Parse(R"(
threat "floating"
  pattern "needle" ?? ?? "eye"
end
threat "at-start"
  pattern @0 "HEAD"
end
threat "in-range"
  pattern @10-20 "range"
end
threat "shares-key"
  pattern "needle" 21
end
threat "absent"
  pattern "nothing-like-this"
end
threat "two-patterns"
  pattern "zzzzzz"
  pattern "tail-end"
end
)");
    const qmxi::PatternSet set(defs);
    const std::string data = "HEADxxxxxxrangexx needle!!eye ... needle! HEAD tail-end";
    // "floating" and "shares-key" both expect the first "needle", "absent" expects none, and
    // "two-patterns" matches through its second pattern only.
    const std::vector<uint64_t> expected = {data.find("needle"), 0,   data.find("range"),
                                            data.find("needle"), kNo, data.find("tail-end")};
    // Guards the expectation: "range" must begin at 10, the lower bound of its @10-20 placement.
    ASSERT_EQ(data.find("range"), 10u);
    // Every piece size from 1 byte to the whole object, so each key is cut at every possible
    // point.
    for (size_t piece = 1; piece <= data.size(); ++piece) {
        EXPECT_EQ(Offsets(set, data, piece), expected) << "pieces of " << piece;
    }
}

TEST(PatternMatcher, PlacementOutsideTheRangeDoesNotMatch) {
    const qmxi::Definitions defs = Parse(R"(
threat "at-start"
  pattern @0 "HEAD"
end
threat "in-range"
  pattern @10-20 "range"
end
)");
    const qmxi::PatternSet set(defs);
    // "HEAD" begins at 1 rather than 0, and "range" at 6, below 10.
    EXPECT_EQ(Offsets(set, "xHEAD range", 4), (std::vector<uint64_t>{kNo, kNo}));
    // Here "range" begins at 21, one past the upper bound of 20.
    EXPECT_EQ(Offsets(set, std::string(21, '.') + "range", 4), (std::vector<uint64_t>{kNo, kNo}));
}

TEST(PatternMatcher, PatternCutByTheEndOfTheObjectDoesNotMatch) {
    const qmxi::Definitions defs = Parse("threat \"t\"\n pattern \"abc\" ?? ?? \"def\"\nend\n");
    const qmxi::PatternSet set(defs);
    // The two wildcards are filled, but the object ends before the final "f".
    EXPECT_EQ(Offsets(set, "xxabc12de", 2), (std::vector<uint64_t>{kNo}));
    EXPECT_EQ(Offsets(set, "xxabc12def", 2), (std::vector<uint64_t>{2}));
}

TEST(PatternMatcher, ThousandsOfSignaturesFindOnlyTheirOwn) {
    // Fixed seeds keep every run the same.
    std::mt19937 random(7);
    std::string source;
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; ++i) {
        std::string key;
        for (int j = 0; j < 16; ++j) key.push_back(char('a' + random() % 26));
        keys.push_back(key);
        source += "threat \"T" + std::to_string(i) + "\"\n pattern \"" + key + "\"\nend\n";
    }
    const qmxi::Definitions defs = Parse(source);
    const qmxi::PatternSet set(defs);
    std::string data(200000, '\0');
    for (char& c : data) c = char(random());
    // Two keys are planted among random bytes; the test expects only those two threats, at exactly
    // these offsets.
    data.replace(1000, 16, keys[42]);
    data.replace(150000, 16, keys[2999]);
    const std::vector<uint64_t> offsets = Offsets(set, data, 4096);
    for (size_t t = 0; t < offsets.size(); ++t) {
        const uint64_t expected = t == 42 ? 1000 : t == 2999 ? 150000 : kNo;
        EXPECT_EQ(offsets[t], expected) << "threat " << t;
    }
}

}  // namespace

namespace {

// Over a small alphabet keys overlap and share prefixes everywhere: the automaton (and its fast
// path over byte pairs) must find exactly what a plain search finds.
TEST(PatternMatcher, AgreesWithAPlainSearch) {
    std::mt19937 random(11);
    std::string source;
    std::vector<std::string> patterns;  // '?' for a wildcard
    for (int i = 0; i < 300; ++i) {
        std::string p;
        const int length = 3 + int(random() % 5);
        for (int j = 0; j < length; ++j) p.push_back("abcd"[random() % 4]);
        // A wildcard goes only in the last place, and only in patterns of 6 or 7 bytes.
        if (length > 5 && random() % 3 == 0) p[size_t(length - 1)] = '?';
        patterns.push_back(p);
        std::string items;
        for (char c : p) items += c == '?' ? " ??" : std::string(" \"") + c + "\"";
        source += "threat \"T" + std::to_string(i) + "\"\n pattern" + items + "\nend\n";
    }
    const qmxi::Definitions defs = Parse(source);
    const qmxi::PatternSet set(defs);
    std::string data(20000, 'a');
    // The data draws on 8 letters while the patterns use only 4, so the letters e to h break up
    // runs of partial matches.
    for (char& c : data) c = "abcdefgh"[random() % 8];

    std::vector<uint64_t> expected;
    for (const std::string& p : patterns) {
        uint64_t first = kNo;
        // Scans start positions in order and stops at the first that matches, giving the earliest
        // offset.
        for (size_t at = 0; at + p.size() <= data.size() && first == kNo; ++at) {
            bool same = true;
            for (size_t k = 0; k < p.size() && same; ++k)
                same = p[k] == '?' || p[k] == data[at + k];
            if (same) first = at;
        }
        expected.push_back(first);
    }
    // Covers single bytes, odd sizes, one buffer-sized piece and the whole object at once.
    for (size_t piece : {1u, 2u, 7u, 4096u, 20000u}) {
        EXPECT_EQ(Offsets(set, data, piece), expected) << "pieces of " << piece;
    }
}

}  // namespace

namespace {

// Random pattern sets over small alphabets (overlapping, repeated and shared keys, wildcards,
// placement bounds, short and long literal runs) and objects fed in pieces of 1 byte up to the
// whole: the matcher finds exactly the earliest match a plain search finds, for every threat.
TEST(PatternMatcher, AgreesWithAPlainSearchOnRandomPatternSets) {
    // Each seed draws its own pattern set, object and piece sizes; a mismatch reports the seed so
    // the case can be replayed.
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        qmxi::testing::Draw draw(seed);
        const qmxi::testing::MatchCase matchCase = qmxi::testing::MakeMatchCase(draw);
        const qmxi::PatternSet set(matchCase.definitions);
        ASSERT_EQ(qmxi::testing::MatcherOffsets(set, matchCase),
                  qmxi::testing::PlainSearchOffsets(matchCase.definitions, matchCase.object))
            << "seed " << seed;
    }
}

}  // namespace
