/*
 * Tests that writing an archive again without its infected member keeps everything else. Each
 * sample is scanned, listed through ArchiveReader, rewritten into an in-memory sink, then listed
 * and scanned again, and the two listings are compared entry by entry. The fixture parses a
 * one-threat definition source and builds the pattern set and scanner from it. It also points the
 * settings at all archive types and an in-memory spill store. Scanning and rewriting share those
 * settings, so a case that changes a limit changes it for both.
 */
#include "ArchiveRewrite.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Archive.h"
#include "TestZip.h"

namespace {

using qmxi::testing::Sample;

// Parsed by each fixture; its length is passed as sizeof minus one so the terminating zero is not
// part of the source.
const char kEicarSource[] = R"(
threat "EICAR-Test-File"
  pattern @0 "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
  maxsize 128
end
)";

// Equality covers content, time and mode as well as the name, so a rewrite that altered a clean
// member's bytes, mtime or permissions fails the comparison, not only one that renamed or dropped
// it.
struct Entry {
    std::string name;
    std::string content;
    long long mtime = 0;
    unsigned mode = 0;
    bool operator==(const Entry& o) const {
        return name == o.name && content == o.content && mtime == o.mtime && mode == o.mode;
    }
};

// Prints the mode in octal so a failed comparison shows permissions readably, then switches back
// to decimal so later numbers in the same stream are not printed in octal.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << e.name << " (" << e.content.size() << " bytes, mtime " << e.mtime << ", mode "
               << std::oct << e.mode << std::dec << ")";
}

// Every entry of an archive as an extractor sees it, with the format and compression it is in.
struct Listing {
    std::vector<Entry> entries;
    int format = 0, filter = 0;
    qmxi::Code failure = qmxi::kOk;
};

// Reads under a 1 GiB budget and default limits and stops at the first failure, keeping it in
// `failure`; the entries read before it stay in the listing. A member without data is listed with
// empty content.
Listing List(const std::vector<uint8_t>& data, const std::string& name) {
    Listing listing;
    qmxi::MemoryReader reader(data.data(), data.size());
    uint64_t budget = 1ull << 30;
    qmxi::ArchiveReader archive(reader, name, qmxi::kAllArchiveTypes, qmxi::ArchiveLimits(), budget,
                                [] { return true; });
    for (;;) {
        qmxi::ArchiveMember member;
        bool atEnd = false;
        listing.failure = archive.Next(member, atEnd);
        if (listing.failure != qmxi::kOk || atEnd) break;
        // Asked only once, when the first header has been read; an archive with no entries leaves
        // format and filter at 0.
        if (listing.entries.empty()) archive.WriterFor(listing.format, listing.filter);
        Entry e{member.name, "", archive_entry_mtime(archive.Entry()),
                unsigned(archive_entry_mode(archive.Entry()))};
        if (member.hasData) {
            listing.failure = archive.ReadMember(member, [&](const uint8_t* d, size_t n) {
                e.content.append(reinterpret_cast<const char*>(d), n);
                return true;
            });
            if (listing.failure != qmxi::kOk) break;
        }
        listing.entries.push_back(e);
    }
    return listing;
}

// Refuses any append that would take it past `room`, writing none of that append, so a small
// `room` stands for a full disk.
class MemorySink : public qmxi::ArchiveSink {
public:
    qmxi::Code Append(const uint8_t* data, size_t length) override {
        if (bytes.size() + length > room) return qmxi::kOutOfDiskSpace;
        bytes.insert(bytes.end(), data, data + length);
        return qmxi::kOk;
    }
    std::vector<uint8_t> bytes;
    size_t room = size_t(1) << 30;
};

// Findings and errors of a scan, as "name" and "name code" lines.
struct Collector : qmxi::ScanCallbacks {
    std::vector<std::string> findings, errors;
    qmxi::Code ShouldScan(const std::string&) override { return qmxi::kNotifyContinue; }
    // The suffix lets one string comparison check both the member's location and that the scanner
    // offers a rewrite for it.
    qmxi::Code OnFinding(const qmxi::Finding& f) override {
        findings.push_back(f.location + (f.rewritable ? " (rewritable)" : ""));
        return qmxi::kNotifySkip;
    }
    qmxi::Code OnError(const std::string& name, qmxi::Code code) override {
        errors.push_back(name + " " + std::to_string(code));
        return qmxi::kNotifySkip;
    }
    qmxi::Code Poll() override { return qmxi::kNotifyContinue; }
};

class ArchiveRewriteTest : public ::testing::Test {
protected:
    // `patterns_` is built from `definitions_` before `scanner_`, which takes both by reference,
    // so both must outlive the scanner.
    ArchiveRewriteTest() {
        std::string error;
        EXPECT_TRUE(
            qmxi::ParseDefinitions(kEicarSource, sizeof(kEicarSource) - 1, definitions_, error))
            << error;
        patterns_ = std::make_unique<qmxi::PatternSet>(definitions_);
        scanner_ = std::make_unique<qmxi::Scanner>(definitions_, *patterns_);
        settings_.archives = qmxi::kAllArchiveTypes;
        settings_.spill = &spill_;
    }
    Collector Scan(const std::vector<uint8_t>& data, const std::string& name) {
        Collector collector;
        qmxi::MemoryReader reader(data.data(), data.size());
        scanner_->Scan(reader, name, settings_, collector);
        return collector;
    }
    // Every name to drop gets threat 0, and `keepGoing` always says yes, so kAborted cannot come
    // from these calls.
    qmxi::Code Rewrite(const std::vector<uint8_t>& data, const std::string& name,
                       const std::vector<std::string>& drop, MemorySink& out,
                       qmxi::RewriteResult& result) {
        qmxi::MembersToDrop members;
        for (const std::string& member : drop) members[member] = 0;
        qmxi::MemoryReader reader(data.data(), data.size());
        return qmxi::RewriteArchive(
            reader, name, members, settings_, out, [] { return true; }, result);
    }

    qmxi::Definitions definitions_;
    std::unique_ptr<qmxi::PatternSet> patterns_;
    std::unique_ptr<qmxi::Scanner> scanner_;
    qmxi::testing::MemorySpillStore spill_;
    qmxi::ScanSettings settings_;
};

// Each sample holds the test file between two clean members. Written again without it, the
// archive keeps its format and compression and the two clean members as they were (names, order,
// bytes, times, modes), and scans clean.
TEST_F(ArchiveRewriteTest, EveryWrittenFormatKeepsTheCleanMembersAsTheyWere) {
    // Each sample holds eicar.com between two clean members, in each written format and
    // compression.
    for (const char* sample : {"three.zip", "three.7z", "three.tar", "three.tar.gz",
                               "three.tar.bz2", "three.tar.xz", "three.cpio", "three-odc.cpio"}) {
        SCOPED_TRACE(sample);
        const std::vector<uint8_t> original = Sample(sample);
        const std::string infected = std::string(sample) + "->eicar.com";
        EXPECT_EQ(Scan(original, sample).findings,
                  std::vector<std::string>{infected + " (rewritable)"});
        const Listing before = List(original, sample);
        ASSERT_EQ(before.failure, qmxi::kOk);
        ASSERT_EQ(before.entries.size(), 3u);

        MemorySink out;
        qmxi::RewriteResult result;
        ASSERT_EQ(Rewrite(original, sample, {infected}, out, result), qmxi::kOk);
        EXPECT_EQ(result.removed, std::vector<std::string>{infected});
        EXPECT_EQ(result.kept, 2u);

        const Listing after = List(out.bytes, sample);
        EXPECT_EQ(after.failure, qmxi::kOk);
        EXPECT_EQ(after.format, before.format);
        EXPECT_EQ(after.filter, before.filter);
        std::vector<Entry> kept;
        for (const Entry& e : before.entries) {
            if (e.name != "eicar.com") kept.push_back(e);
        }
        EXPECT_EQ(after.entries, kept);
        const Collector again = Scan(out.bytes, sample);
        // The message indexes element 0, but gtest builds it only when the expectation fails, that
        // is, when the vector is not empty.
        EXPECT_TRUE(again.findings.empty()) << again.findings[0];
        EXPECT_TRUE(again.errors.empty()) << again.errors[0];
    }
}

// A zip inside a tar.gz: the zip is written again without the test file, then the tar.gz with the
// new zip in the old one's place.
TEST_F(ArchiveRewriteTest, ANestedArchiveIsWrittenAgainInsideOut) {
    const std::vector<uint8_t> original = Sample("nested3.tar.gz");
    // The scanner name starts with the name passed to the rewrite ("n.tar.gz"), not the sample's
    // file name.
    const std::string infected = "n.tar.gz->inner.zip->eicar.com";
    MemorySink out;
    qmxi::RewriteResult result;
    ASSERT_EQ(Rewrite(original, "n.tar.gz", {infected}, out, result), qmxi::kOk);
    EXPECT_EQ(result.removed, std::vector<std::string>{infected});
    // Two kept: notes.txt and the rewritten inner.zip; the zip's own kept member is not counted
    // here.
    EXPECT_EQ(result.kept, 2u);
    EXPECT_EQ(qmxi::MemberPart(result.removed[0], "n.tar.gz"), "inner.zip->eicar.com");

    const Listing before = List(original, "n.tar.gz"), after = List(out.bytes, "n.tar.gz");
    ASSERT_EQ(after.entries.size(), 2u);
    EXPECT_EQ(after.entries[0], before.entries[0]);  // notes.txt
    EXPECT_EQ(after.entries[1].name, "inner.zip");
    // Only name and time are compared for inner.zip, since its bytes changed; its members are
    // compared below against three.zip without the test file.
    EXPECT_EQ(after.entries[1].mtime, before.entries[1].mtime);
    const std::vector<uint8_t> zip(after.entries[1].content.begin(),
                                   after.entries[1].content.end());
    std::vector<Entry> kept;
    for (const Entry& e : List(Sample("three.zip"), "inner.zip").entries) {
        if (e.name != "eicar.com") kept.push_back(e);
    }
    EXPECT_EQ(List(zip, "inner.zip").entries, kept);
    EXPECT_TRUE(Scan(out.bytes, "n.tar.gz").findings.empty());
}

// What cannot be written again, or not within the scan's limits, is refused with the reason.
TEST_F(ArchiveRewriteTest, RefusesWhatItCannotWriteAgainAndSaysWhy) {
    // Defaults give 2 GiB of unpacked bytes, depth 5 and 1 GiB of sink room, so each case
    // overrides only the limit it tests. For example, "past the unpacked bytes" allows 50 bytes,
    // fewer than one 512-byte tar header. The depth case allows 1, so the zip inside the tar.gz
    // cannot be opened. A name to drop that matches no member is kCorrupt.
    struct Case {
        const char* what;
        const char* sample;
        std::string drop;
        qmxi::Code expected;
        uint64_t maxTotalBytes = 2ull << 30;
        uint32_t maxDepth = 5;
        size_t room = size_t(1) << 30;
    } cases[] = {
        {"a clean member is encrypted", "encrypted-member.zip", "x->eicar.com",
         qmxi::kPasswordProtected},
        {"no writer for RAR", "sample.rar", "x->test.txt", qmxi::kFormatNotSupported},
        {"a compressed file holds no members", "eicar.com.gz", "x->eicar.com",
         qmxi::kFormatNotSupported},
        {"no writer for .Z", "eicar.com.Z", "x->eicar.com", qmxi::kFormatNotSupported},
        {"past the unpacked bytes", "three.tar.gz", "x->eicar.com", qmxi::kZipBomb, 50},
        {"nested past the depth", "nested3.tar.gz", "x->inner.zip->eicar.com", qmxi::kNestedTooDeep,
         2ull << 30, 1},
        {"no room for the new archive", "three.zip", "x->eicar.com", qmxi::kOutOfDiskSpace,
         2ull << 30, 5, 64},
        {"the member is not there", "three.zip", "x->other.com", qmxi::kCorrupt},
    };
    // Both limits are set on every pass, so one case's low limit never carries over into the next
    // case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings_.archiveLimits.maxTotalBytes = c.maxTotalBytes;
        settings_.maxDepth = c.maxDepth;
        MemorySink out;
        out.room = c.room;
        qmxi::RewriteResult result;
        EXPECT_EQ(Rewrite(Sample(c.sample), "x", {c.drop}, out, result), c.expected);
    }
}

}  // namespace
