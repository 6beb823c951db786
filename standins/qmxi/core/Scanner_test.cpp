/*
 * Drives the scanner end to end through its public Scan call. Each test parses a small signature
 * source into definitions, builds a pattern set and a scanner from them, and feeds bytes through a
 * memory or file-like reader. A Recorder stands in for the caller: it logs every offer, finding,
 * error and poll, and answers each with a value the test sets. The tests can therefore check what
 * is reported and how those answers steer the walk through nested archives. Assigning a fresh
 * Recorder clears its definitions pointer, so each reset sets it again before any finding can
 * arrive.
 */
#include "Scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "TestZip.h"

namespace {

using qmxi::testing::BuildTar;
using qmxi::testing::BuildZip;
using qmxi::testing::Bytes;
using qmxi::testing::Gzip;
using qmxi::testing::kEicar;
using qmxi::testing::PaxRecord;
using qmxi::testing::Sample;
using qmxi::testing::TestMember;

// Signatures every test scans against: an error rule for member names matching "refused*.dat", an
// EICAR pattern tied to offset 0 by @0, two PUA threats of which one is marked secondary, and a
// SHA-256 signature that the first test matches with the three-byte object "abc".
const char kSource[] = R"(
error "refused*.dat" 0xA0040210
threat "EICAR-Test-File"
  pattern @0 "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
  maxsize 128
end
threat "Test.Pua"
  pattern "pua-marker"
  pua kind 1
end
threat "Test.Pua.Secondary"
  pattern "secondary-marker"
  pua kind 1
  pua secondary yes
end
threat "Test.Hashed"
  sha256 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad 3
end
)";

// Records what the scanner reports and answers as told.
struct Recorder : qmxi::ScanCallbacks {
    // Each entry holds a full location such as "t->inner.zip->eicar.com". Findings put the threat
    // name and " @ " before it; errors put a space and the code in eight hex digits after it.
    std::vector<std::string> offered, findings, errors;
    // The matchOffset of each finding, kept in the same order as findings.
    std::vector<uint64_t> offsets;
    // The defaults let the walk go on: members are offered for scanning, each finding is answered
    // with kNotifySkip, and polls continue.
    qmxi::Code offerAnswer = qmxi::kNotifyContinue;
    qmxi::Code findingAnswer = qmxi::kNotifySkip;
    qmxi::Code pollAnswer = qmxi::kNotifyContinue;
    // Incremented before the comparison in Poll, so the first poll is number 1 and a stopAtPoll of
    // 0 never stops the scan.
    int polls = 0;
    int stopAtPoll = 0;      // answers kNotifyStop to that poll (counting from 1)
    std::string skipEnding;  // members whose names end so are skipped
    // Must point at the parsed definitions before any finding arrives, since OnFinding looks up
    // the threat name through it.
    const qmxi::Definitions* defs = nullptr;

    qmxi::Code ShouldScan(const std::string& name) override {
        offered.push_back(name);
        // The size check comes first so that compare never starts before the name's first
        // character. A skipped name is still recorded in offered.
        if (!skipEnding.empty() && name.size() >= skipEnding.size() &&
            name.compare(name.size() - skipEnding.size(), skipEnding.size(), skipEnding) == 0) {
            return qmxi::kNotifySkip;
        }
        return offerAnswer;
    }
    qmxi::Code OnFinding(const qmxi::Finding& f) override {
        // f.threat indexes defs->threats, so an entry reads, for example, "EICAR-Test-File @
        // t->e.com".
        findings.push_back(defs->threats[f.threat].name + " @ " + f.location);
        offsets.push_back(f.matchOffset);
        return findingAnswer;
    }
    qmxi::Code OnError(const std::string& name, qmxi::Code code) override {
        char text[16];
        // Eight uppercase hex digits plus the terminator fit in 16 bytes; for example, code
        // 0xA0040210 becomes "A0040210".
        std::snprintf(text, sizeof(text), "%08X", unsigned(code));
        errors.push_back(name + " " + text);
        // Errors are always answered with skip, so a reported member never stops the walk by
        // itself.
        return qmxi::kNotifySkip;
    }
    qmxi::Code Poll() override { return ++polls == stopAtPoll ? qmxi::kNotifyStop : pollAnswer; }
};

// An object read as a file is: failing from a given offset on, and holding fewer bytes than its
// size says when it shrank after it was opened.
class FileLikeReader : public qmxi::ByteReader {
public:
    // Only a reference to data is held, so the vector must outlive the reader. The reported size
    // is the one given, whatever the number of bytes in data.
    FileLikeReader(const std::vector<uint8_t>& data, uint64_t size, uint64_t failAt)
        : data_(data), size_(size), failAt_(failAt) {}
    uint64_t Size() const override { return size_; }
    bool Read(uint64_t offset, void* buffer, size_t length, size_t* got) override {
        // Counted before any check, so failed reads and reads past the data are counted too.
        ++reads;
        *got = 0;
        // From failAt on, every read fails outright, whatever the data holds.
        if (offset >= failAt_) return false;
        // Past the data but before failAt, the read succeeds with no bytes, as it would for a file
        // that shrank after it was opened.
        if (offset >= data_.size()) return true;
        *got = std::min<size_t>(length, data_.size() - size_t(offset));
        std::memcpy(buffer, data_.data() + offset, *got);
        return true;
    }
    int reads = 0;

private:
    const std::vector<uint8_t>& data_;
    uint64_t size_;
    uint64_t failAt_;
};

class ScannerTest : public ::testing::Test {
protected:
    // The order of these steps matters: the pattern set is built from the parsed definitions, and
    // the scanner from both.
    ScannerTest() {
        std::string error;
        // sizeof counts the raw string's terminating NUL, which is not passed to the parser.
        EXPECT_TRUE(qmxi::ParseDefinitions(kSource, sizeof(kSource) - 1, defs_, error)) << error;
        patterns_ = std::make_unique<qmxi::PatternSet>(defs_);
        scanner_ = std::make_unique<qmxi::Scanner>(defs_, *patterns_);
        recorder_.defs = &defs_;
        // Every archive type is on unless a test clears its bit, as the zip test does.
        settings_.archives = qmxi::kAllArchiveTypes;
        settings_.spill = &spill_;
    }
    // name becomes the first part of every location reported for this scan.
    qmxi::ScanOutcome Scan(const std::vector<uint8_t>& data, const std::string& name) {
        qmxi::MemoryReader reader(data.data(), data.size());
        return scanner_->Scan(reader, name, settings_, recorder_);
    }

    qmxi::Definitions defs_;
    std::unique_ptr<qmxi::PatternSet> patterns_;
    std::unique_ptr<qmxi::Scanner> scanner_;
    Recorder recorder_;
    qmxi::testing::MemorySpillStore spill_;
    qmxi::ScanSettings settings_;
};

TEST_F(ScannerTest, FindsEicarInAFileAndInArchivesAndNothingInCleanData) {
    std::string eicarWithNewline = std::string(kEicar) + "\r\n";
    // Cases cover EICAR alone, with two extra bytes, and behind one byte (no finding, since @0
    // ties the pattern to offset 0). They also cover EICAR in stored, deflated and nested zip
    // members, and the three-byte "abc" for the hash signature.
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        std::vector<std::string> findings;
    } cases[] = {
        {"plain", Bytes(kEicar), {"EICAR-Test-File @ t"}},
        {"with trailing line end", Bytes(eicarWithNewline), {"EICAR-Test-File @ t"}},
        {"not at the start", Bytes("x" + std::string(kEicar)), {}},
        {"clean", Bytes("MZ just a program"), {}},
        {"deflated member",
         BuildZip({{"dir/eicar.com", Bytes(kEicar)}}),
         {"EICAR-Test-File @ t->dir/eicar.com"}},
        {"stored member",
         BuildZip({{"a.txt", Bytes("clean")}, {"e.com", Bytes(kEicar), false}}),
         {"EICAR-Test-File @ t->e.com"}},
        {"nested archive",
         BuildZip({{"inner.zip", BuildZip({{"eicar.com", Bytes(kEicar)}})}}),
         {"EICAR-Test-File @ t->inner.zip->eicar.com"}},
        {"clean archive", BuildZip({{"a.txt", Bytes("hello")}}), {}},
        {"hash", Bytes("abc"), {"Test.Hashed @ t"}},
    };
    for (Case& c : cases) {
        // A fresh Recorder per case keeps findings from piling up. The assignment clears defs,
        // hence the next line.
        recorder_ = Recorder();
        recorder_.defs = &defs_;
        const qmxi::ScanOutcome outcome = Scan(c.data, "t");
        EXPECT_EQ(recorder_.findings, c.findings) << c.what;
        // Any finding must make the outcome kThreatsFound; none must leave it kOk.
        EXPECT_EQ(outcome.code, c.findings.empty() ? qmxi::kOk : qmxi::kThreatsFound) << c.what;
        EXPECT_TRUE(recorder_.errors.empty()) << c.what;
    }
}

TEST_F(ScannerTest, ArchivesAreLeftClosedWhenTheirTypeIsOff) {
    // Only the zip bit is cleared, so the zip is scanned as plain bytes and no member is offered.
    // The stored EICAR sits behind the local header rather than at offset 0, where the pattern is
    // anchored.
    settings_.archives = qmxi::kAllArchiveTypes & ~qmxi::kArchiveZip;
    Scan(BuildZip({{"eicar.com", Bytes(kEicar), false}}), "t");
    EXPECT_TRUE(recorder_.findings.empty());
    EXPECT_TRUE(recorder_.offered.empty());
}

TEST_F(ScannerTest, MembersThatCannotBeCheckedGiveTheirErrorsAndTheWalkGoesOn) {
    std::vector<uint8_t> deep = BuildZip({{"eicar.com", Bytes(kEicar)}});
    // One zip wrapped six more times gives seven levels. The single expected error carries
    // A0040237, and nothing inside is found.
    for (int level = 0; level < 6; ++level) deep = BuildZip({{"level.zip", deep}});

    TestMember encrypted{"secret.com", Bytes(kEicar)};
    encrypted.extraFlags = 1;
    TestMember deflate64{"b.com", Bytes("data"), false};
    deflate64.method = 9;
    TestMember liar{"liar.com", std::vector<uint8_t>(100000, 'a')};
    // declaredSize claims 1000 bytes while 100000 unpack; this is the member the case labels a
    // size lie.
    liar.declaredSize = 1000;
    // 32 MiB of zeros, expected to give A0040231 on the member itself.
    TestMember bomb{"bomb.bin", std::vector<uint8_t>(32u << 20, 0)};

    // Each troubled member is followed by an e.com holding EICAR, which must still be found, so
    // one member's error does not end the walk.
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        std::vector<std::string> errors;
    } cases[] = {
        {"encrypted", BuildZip({encrypted, {"e.com", Bytes(kEicar)}}), {"t->secret.com A0040212"}},
        {"method", BuildZip({deflate64, {"e.com", Bytes(kEicar)}}), {"t->b.com A004020F"}},
        {"size lie", BuildZip({liar, {"e.com", Bytes(kEicar)}}), {"t->liar.com A004021A"}},
        {"error rule",
         BuildZip({{"refused-1.dat", Bytes("x")}, {"e.com", Bytes(kEicar)}}),
         {"t->refused-1.dat A0040210"}},
    };
    for (Case& c : cases) {
        recorder_ = Recorder();
        recorder_.defs = &defs_;
        Scan(c.data, "t");
        EXPECT_EQ(recorder_.errors, c.errors) << c.what;
        EXPECT_EQ(recorder_.findings, std::vector<std::string>{"EICAR-Test-File @ t->e.com"})
            << c.what;
    }

    recorder_ = Recorder();
    recorder_.defs = &defs_;
    Scan(BuildZip({bomb}), "t");
    EXPECT_EQ(recorder_.errors, std::vector<std::string>{"t->bomb.bin A0040231"});

    recorder_ = Recorder();
    recorder_.defs = &defs_;
    Scan(deep, "t");
    ASSERT_EQ(recorder_.errors.size(), 1u);
    EXPECT_NE(recorder_.errors[0].find("A0040237"), std::string::npos) << recorder_.errors[0];
    EXPECT_TRUE(recorder_.findings.empty());

    // More entries than the limit: those within it are checked, the archive is reported.
    recorder_ = Recorder();
    recorder_.defs = &defs_;
    // Stays at 2 for the rest of this test. a.txt and e.com are checked, late.com is never
    // reached, and the error lands on the archive "t" itself.
    settings_.archiveLimits.maxEntries = 2;
    Scan(BuildZip({{"a.txt", Bytes("a")}, {"e.com", Bytes(kEicar)}, {"late.com", Bytes(kEicar)}}),
         "t");
    EXPECT_EQ(recorder_.errors, std::vector<std::string>{"t A0040231"});
    EXPECT_EQ(recorder_.findings, std::vector<std::string>{"EICAR-Test-File @ t->e.com"});
}

TEST_F(ScannerTest, DamagedArchivesAreReportedOnTheArchive) {
    std::vector<uint8_t> truncated = BuildZip({{"e.com", Bytes(kEicar)}});
    // Dropping the last 10 bytes cuts into the end record, which the next two cases locate 22
    // bytes before the end.
    truncated.resize(truncated.size() - 10);
    std::vector<uint8_t> multiVolume = BuildZip({{"e.com", Bytes(kEicar)}});
    multiVolume[multiVolume.size() - 22 + 4] = 1;  // "this is disk 1"
    std::vector<uint8_t> badDirectory = BuildZip({{"e.com", Bytes(kEicar)}});
    badDirectory[badDirectory.size() - 22 + 16] ^= 0x40;  // directory offset past the end

    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        const char* error;
    } cases[] = {
        {"truncated", truncated, "t A004021A"},
        {"multi-volume", multiVolume, "t A0040225"},
        {"directory offset", badDirectory, "t A004021A"},
    };
    for (Case& c : cases) {
        recorder_ = Recorder();
        recorder_.defs = &defs_;
        // Damage is reported through OnError under the archive's own name, yet the outcome code
        // stays kOk.
        EXPECT_EQ(Scan(c.data, "t").code, qmxi::kOk) << c.what;
        EXPECT_EQ(recorder_.errors, std::vector<std::string>{c.error}) << c.what;
    }
}

TEST_F(ScannerTest, CallerAnswersSteerTheScan) {
    // Two members, so that stopping at the first can be told apart from scanning both.
    const std::vector<uint8_t> zip = BuildZip({{"a.com", Bytes(kEicar)}, {"b.com", Bytes(kEicar)}});

    // Both members are offered and both skipped, so the outcome is kOk with no findings.
    recorder_.offerAnswer = qmxi::kNotifySkip;
    EXPECT_EQ(Scan(zip, "t").code, qmxi::kOk);
    EXPECT_EQ(recorder_.offered, (std::vector<std::string>{"t->a.com", "t->b.com"}));
    EXPECT_TRUE(recorder_.findings.empty());

    recorder_ = Recorder();
    recorder_.defs = &defs_;
    recorder_.offerAnswer = qmxi::kNotifyStop;
    EXPECT_EQ(Scan(zip, "t").code, qmxi::kAborted);

    recorder_ = Recorder();
    recorder_.defs = &defs_;
    // Stopping at the first finding keeps kThreatsFound and sets stoppedAtFinding, and b.com is
    // never scanned.
    recorder_.findingAnswer = qmxi::kNotifyStop;
    const qmxi::ScanOutcome stopped = Scan(zip, "t");
    EXPECT_EQ(stopped.code, qmxi::kThreatsFound);
    EXPECT_TRUE(stopped.stoppedAtFinding);
    EXPECT_EQ(recorder_.findings.size(), 1u);

    recorder_ = Recorder();
    recorder_.defs = &defs_;
    // An answer that is not a notify code comes back as the outcome code itself.
    recorder_.findingAnswer = qmxi::kUnexpected;
    EXPECT_EQ(Scan(zip, "t").code, qmxi::kUnexpected);

    recorder_ = Recorder();
    recorder_.defs = &defs_;
    // A stop from the first poll aborts a plain object before its match is reported.
    recorder_.pollAnswer = qmxi::kNotifyStop;
    EXPECT_EQ(Scan(Bytes(kEicar), "t").code, qmxi::kAborted);
    EXPECT_TRUE(recorder_.findings.empty());
}

TEST_F(ScannerTest, PuasOnlyWhenAskedForAndSecondariesOnlyWithThem) {
    const std::vector<uint8_t> data = Bytes(".. pua-marker .. secondary-marker ..");
    // PUA findings need settings_.pua. The secondary one also needs secondaries, and secondaries
    // on their own give nothing.
    struct Case {
        bool pua, secondaries;
        std::vector<std::string> findings;
    } cases[] = {
        {false, false, {}},
        {false, true, {}},
        {true, false, {"Test.Pua @ t"}},
        {true, true, {"Test.Pua @ t", "Test.Pua.Secondary @ t"}},
    };
    for (Case& c : cases) {
        recorder_ = Recorder();
        recorder_.defs = &defs_;
        settings_.pua = c.pua;
        settings_.secondaries = c.secondaries;
        Scan(data, "t");
        EXPECT_EQ(recorder_.findings, c.findings) << c.pua << c.secondaries;
    }
}

// Objects read in several pieces: a match across a piece boundary is found where it is, a stop
// is answered before the next piece is read, and a failed read or an object that shrank after it
// was opened ends the scan as its reads say.
TEST_F(ScannerTest, ObjectsOfSeveralPiecesEndAsTheirReadsSay) {
    constexpr size_t kPiece = 4096;
    // Five pieces of 4096 bytes, 20480 in all; the reader reports that size in every case.
    settings_.chunkBytes = kPiece;
    settings_.pua = true;
    auto withMarker = [](size_t at) {
        std::vector<uint8_t> data(5 * kPiece, '.');
        std::memcpy(&data[at], "pua-marker", 10);
        return data;
    };
    // The marker spans bytes 8188 to 8197, across the boundary at 8192 between the second and
    // third pieces.
    const std::vector<uint8_t> acrossBoundary = withMarker(2 * kPiece - 4);
    // The marker starts at 16393, inside the fifth piece, which begins at 16384.
    const std::vector<uint8_t> inLastPiece = withMarker(4 * kPiece + 9);
    // The first 10240 bytes, two and a half pieces, which still hold the whole marker at 8188.
    const std::vector<uint8_t> shrunk(acrossBoundary.begin(),
                                      acrossBoundary.begin() + 5 * kPiece / 2);
    // never keeps every read succeeding; none marks a case with no expected finding.
    const uint64_t never = ~uint64_t(0), none = qmxi::MatchSession::kNoMatch;
    struct Case {
        const char* what;
        const std::vector<uint8_t>& data;
        uint64_t failAt;  // reads from here on fail
        int stopAtPoll;
        qmxi::Code code;
        uint64_t matchOffset;
        int polls;
        int reads;
    } cases[] = {
        // Read to its end, an object is read once more where a zip's end record would be: the
        // pieces are smaller than the part of the end looked at.
        {"a marker across a piece boundary", acrossBoundary, never, 0, qmxi::kThreatsFound,
         2 * kPiece - 4, 5, 6},
        {"a marker in the last piece", inLastPiece, never, 0, qmxi::kThreatsFound, 4 * kPiece + 9,
         5, 6},
        {"a stop asked before the third piece", inLastPiece, never, 3, qmxi::kAborted, none, 3, 2},
        {"a read failure in the second piece", acrossBoundary, kPiece, 0, qmxi::kScanFailed, none,
         2, 2},
        {"a read failure in the last piece", inLastPiece, 4 * kPiece, 0, qmxi::kScanFailed, none, 5,
         5},
        // Five pieces when opened: two and a half are read, then nothing (nor at the end).
        {"shrunk after the open", shrunk, never, 0, qmxi::kThreatsFound, 2 * kPiece - 4, 4, 5},
    };
    // For the shrunk case: reads at 0, 4096 and 8192 return 4096, 4096 and 2048 bytes, and the
    // read at 12288 returns none. That makes four polls and four piece reads, plus the end read. A
    // stop at poll 3 comes before the third read: 3 polls, 2 reads.
    for (const Case& c : cases) {
        recorder_ = Recorder();
        recorder_.defs = &defs_;
        recorder_.stopAtPoll = c.stopAtPoll;
        // The reader claims 5 * kPiece bytes even when data is shorter, as a file that shrank
        // would.
        FileLikeReader reader(c.data, 5 * kPiece, c.failAt);
        EXPECT_EQ(scanner_->Scan(reader, "t", settings_, recorder_).code, c.code) << c.what;
        if (c.matchOffset == none) {
            EXPECT_TRUE(recorder_.findings.empty()) << c.what;
        } else {
            EXPECT_EQ(recorder_.findings, std::vector<std::string>{"Test.Pua @ t"}) << c.what;
            EXPECT_EQ(recorder_.offsets, std::vector<uint64_t>{c.matchOffset}) << c.what;
        }
        EXPECT_EQ(recorder_.polls, c.polls) << c.what;
        EXPECT_EQ(reader.reads, c.reads) << c.what;
    }
}

// Archives built to end the scanner, to slip content past it or to keep it busy: each is checked
// or reported with its code, and the next object is scanned as ever.
TEST_F(ScannerTest, HostileArchivesAreCheckedOrReportedAndTheScanGoesOn) {
    // 17 MiB that no compression shrinks, so that only its size is in question.
    std::vector<uint8_t> noise(17u << 20);
    uint32_t state = 1;
    // A linear congruential sequence of which only the top byte is kept, because the low bits of
    // such a sequence cycle quickly.
    for (uint8_t& byte : noise) byte = uint8_t((state = state * 1664525u + 1013904223u) >> 24);
    const std::vector<uint8_t> bigZip =
        BuildZip({{"noise.bin", noise, false}, {"eicar.com", Bytes(kEicar)}});
    // Swapping with an empty vector releases the 17 MiB, now that bigZip holds the bytes.
    std::vector<uint8_t>().swap(noise);

    TestMember badCrc{"e.com", Bytes(kEicar)};
    badCrc.wrongCrc = true;
    std::vector<uint8_t> badCrcGzip = Gzip(Bytes(kEicar));
    badCrcGzip[badCrcGzip.size() - 8] ^= 1;  // the trailer's CRC-32
    std::vector<uint8_t> prefixed(1024, 'x');
    const std::vector<uint8_t> zip = BuildZip({{"eicar.com", Bytes(kEicar)}});
    // 1024 'x' bytes and then a whole zip, so the archive does not start at offset 0.
    prefixed.insert(prefixed.end(), zip.begin(), zip.end());
    // The first volume of a spanned zip: the set's marker, then local headers and data, no end.
    std::vector<uint8_t> spanned = Bytes("PK\x07\x08");
    spanned.insert(spanned.end(), zip.begin(), zip.begin() + 30 + 9 + 70);
    const std::vector<uint8_t> hardLink = Gzip(BuildTar({
        {"x.com", '0', "", Bytes("clean")},
        {"PaxHeader", 'x', "", Bytes(PaxRecord("comment", "pax interchange"))},
        {"eicar.com", '1', "x.com", Bytes(kEicar)},
    }));
    const std::vector<uint8_t> unknownCoder =
        qmxi::testing::With7zCoder(Sample("plain-headers.7z"), 0, {0x7F, 0x7F, 0x7F});

    const std::string eicar = "EICAR-Test-File @ ";
    struct Case {
        const char* what;
        std::string name;
        std::vector<uint8_t> data;
        std::vector<std::string> findings;
        std::vector<std::string> errors;
    } cases[] = {
        {"a cpio whose first name is 100 MiB long",
         "t",
         Sample("long-name.cpio.bz2"),
         {},
         {"t 8007000E"}},
        {"a zip of more than 16 MiB in a tar.gz",
         "t",
         Sample("hide16.tar.gz"),
         {eicar + "t->inner.zip->eicar.com"},
         {}},
        {"a zip of 17 MiB in a zip",
         "t",
         BuildZip({{"inner.zip", bigZip, false}}),
         {eicar + "t->inner.zip->eicar.com"},
         {}},
        {"a zip of 17 MiB in a gzip stream",
         "t.gz",
         Gzip(bigZip),
         {eicar + "t.gz->t->eicar.com"},
         {}},
        {"a hard link with a body", "t", hardLink, {eicar + "t->eicar.com"}, {}},
        {"a zip after 1,024 bytes of other data", "t", prefixed, {eicar + "t->eicar.com"}, {}},
        {"a zip member with a bad CRC", "t", BuildZip({badCrc}), {eicar + "t->e.com"}, {}},
        {"a gzip stream with a bad CRC", "e.com.gz", badCrcGzip, {eicar + "e.com.gz->e.com"}, {}},
        {"the first piece of a split zip",
         "split.zip.001",
         Sample("split.zip.001"),
         {},
         {"split.zip.001 A0040225"}},
        {"the first piece of a split 7z",
         "split.7z.001",
         Sample("split.7z.001"),
         {},
         {"split.7z.001 A0040225"}},
        {"the first volume of a spanned zip", "t.z01", spanned, {}, {"t.z01 A0040225"}},
        {"a 7z coder of an unknown method", "t", unknownCoder, {}, {"t->eicar.com A004020F"}},
        {"a skipped member that unpacks past the ratio",
         "t",
         Sample("zeros.tar.bz2"),
         {},
         {"t A0040231"}},
    };
    // Decoder memory counted before the cases must be the same after each one, so no case leaves
    // decoders allocated.
    const uint64_t decoders = qmxi::DecoderMemoryInUse();
    for (Case& c : cases) {
        recorder_ = Recorder();
        recorder_.defs = &defs_;
        // Members ending in .txt are skipped. The zeros.tar.bz2 case relies on this: its member is
        // skipped, yet decoding past it still gives the archive its error.
        recorder_.skipEnding = ".txt";
        Scan(c.data, c.name);
        EXPECT_EQ(recorder_.findings, c.findings) << c.what;
        EXPECT_EQ(recorder_.errors, c.errors) << c.what;
        EXPECT_EQ(qmxi::DecoderMemoryInUse(), decoders) << c.what;

        // A plain scan after each hostile one must still find EICAR, so no case leaves the scanner
        // unusable.
        recorder_ = Recorder();
        recorder_.defs = &defs_;
        EXPECT_EQ(Scan(Bytes(kEicar), "next").code, qmxi::kThreatsFound) << "after " << c.what;
    }
}

// Bytes decoded only to reach the next member are work like any other: a stop asked meanwhile is
// answered at once, and without a stop they run into the scan's budget.
TEST_F(ScannerTest, DecodingPastASkippedMemberIsBoundedAndStops) {
    const std::vector<uint8_t> zeros = Sample("zeros.tar.bz2");  // 64 MiB of zeros in "a.txt"
    // 2^48 - 1 lifts the ratio out of the way, so only the poll and the byte budget can end these
    // scans.
    settings_.archiveLimits.bombRatio = ~uint64_t(0) >> 16;

    recorder_.skipEnding = ".txt";
    // Decoding past the skipped member keeps polling, so the scan stops on exactly the 20th poll
    // with nothing reported.
    recorder_.stopAtPoll = 20;
    EXPECT_EQ(Scan(zeros, "t").code, qmxi::kAborted);
    EXPECT_EQ(recorder_.polls, 20);
    EXPECT_TRUE(recorder_.findings.empty());
    EXPECT_TRUE(recorder_.errors.empty());

    recorder_ = Recorder();
    recorder_.defs = &defs_;
    recorder_.skipEnding = ".txt";
    // An 8 MiB total budget against 64 MiB of zeros ends the walk with an error on the archive,
    // yet the outcome stays kOk.
    settings_.archiveLimits.maxTotalBytes = 8u << 20;
    EXPECT_EQ(Scan(zeros, "t").code, qmxi::kOk);
    EXPECT_EQ(recorder_.errors, std::vector<std::string>{"t A0040231"});
}

// What was scanned before on the thread (archives that ran out of memory, broke, nested or
// bombed, and the read buffer they leave grown) changes nothing of an object's answer: a tar.bz2
// whose skipped member runs past the ratio, in one bzip2 stream and in many concatenated ones
// (a bomb), and the latter with the ratio lifted (its test file found past every stream's end).
TEST_F(ScannerTest, AnObjectGetsTheSameAnswerAloneAndAfterOthers) {
    std::vector<uint8_t> kept;  // the engine keeps its read buffer from one object to the next
    const uint64_t defaultRatio = settings_.archiveLimits.bombRatio;
    // Scans one sample with the given ratio through the kept buffer and folds the code, findings
    // and errors into one string, so answers given alone and after other objects compare as text.
    auto answer = [&](const std::string& file, uint64_t ratio) {
        recorder_ = Recorder();
        recorder_.defs = &defs_;
        recorder_.skipEnding = ".txt";
        settings_.archiveLimits.bombRatio = ratio;
        const std::vector<uint8_t> data = Sample(file);
        qmxi::MemoryReader reader(data.data(), data.size());
        // Passing &kept lets the read buffer carry over from scan to scan, which is what this test
        // puts under strain.
        const qmxi::Code code = scanner_->Scan(reader, file, settings_, recorder_, &kept).code;
        std::string text = std::to_string(code);
        for (const std::string& line : recorder_.findings) text += "; " + line;
        for (const std::string& line : recorder_.errors) text += "; " + line;
        return text;
    };
    const struct {
        const char* file;
        uint64_t ratio;
        std::string alone;
    } cases[] = {
        {"zeros.tar.bz2", defaultRatio, "0; zeros.tar.bz2 A0040231"},
        {"streams.tar.bz2", defaultRatio, "0; streams.tar.bz2 A0040231"},
        {"streams.tar.bz2", ~uint64_t(0) >> 16,
         std::to_string(qmxi::kThreatsFound) + "; EICAR-Test-File @ streams.tar.bz2->eicar.com"},
    };
    // Each case is first scanned alone, giving the baseline strings.
    for (const auto& c : cases) EXPECT_EQ(answer(c.file, c.ratio), c.alone) << c.file;
    // After each other sample, every case must give its baseline again; the other sample's own
    // answer is not checked.
    for (const char* other : {"eicar.zip", "big-name.cpio", "dict512m.com.xz", "long-name.cpio.bz2",
                              "hide16.tar.gz", "secret-headers.7z", "eicar-9.com.xz", "empty.Z",
                              "split.7z.001", "sample.rar", "eicar.cab"}) {
        answer(other, defaultRatio);
        for (const auto& c : cases) {
            EXPECT_EQ(answer(c.file, c.ratio), c.alone) << c.file << " after " << other;
        }
    }
}

}  // namespace
