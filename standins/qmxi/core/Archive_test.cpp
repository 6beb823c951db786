#include "Archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TestZip.h"

namespace {

using qmxi::testing::Bytes;
using qmxi::testing::kEicar;
using qmxi::testing::Sample;

constexpr uint32_t kAllTypes = qmxi::kAllArchiveTypes;

struct Member {
    std::string name;
    std::string content;  // or the error code's text, for a member that could not be read
};

uint32_t TypesOf(const std::vector<uint8_t>& data, uint32_t enabled = kAllTypes) {
    return qmxi::ArchiveTypesOf(data.data(), std::min(data.size(), qmxi::kArchiveHeadBytes),
                                enabled);
}

std::string CodeText(qmxi::Code code) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08X", unsigned(code));
    return text;
}

// Every regular member with its bytes; the walk's own failure, if any, in `failure`.
std::vector<Member> Walk(const std::vector<uint8_t>& data, const std::string& name,
                         qmxi::Code* failure = nullptr, uint32_t types = kAllTypes,
                         uint64_t budget = 1ull << 30) {
    qmxi::MemoryReader reader(data.data(), data.size());
    const qmxi::ArchiveLimits limits;
    qmxi::ArchiveReader archive(reader, name, types, limits, budget, [] { return true; });
    std::vector<Member> members;
    if (failure != nullptr) *failure = qmxi::kOk;
    for (;;) {
        qmxi::ArchiveMember member;
        bool atEnd = false;
        const qmxi::Code code = archive.Next(member, atEnd);
        if (code != qmxi::kOk) {
            if (failure != nullptr) *failure = code;
            break;
        }
        if (atEnd) break;
        if (!member.hasData) continue;
        std::string content;
        const qmxi::Code read =
            archive.ReadMember(member, [&](const uint8_t* bytes, size_t length) {
                content.append(reinterpret_cast<const char*>(bytes), length);
                return true;
            });
        members.push_back({member.name, read == qmxi::kOk ? content : CodeText(read)});
        if (archive.Broken()) break;
    }
    return members;
}

const std::string kReadme = "nothing to see here\n";

TEST(ArchiveTest, EveryTypeGivesBackItsMembersExactly) {
    const std::vector<Member> both = {{"eicar.com", kEicar}, {"readme.txt", kReadme}};
    const std::vector<Member> eicar = {{"eicar.com", kEicar}};
    struct Case {
        const char* file;
        uint32_t type;
        std::vector<Member> members;
    } cases[] = {
        {"eicar.zip", qmxi::kArchiveZip, both},
        {"eicar.7z", qmxi::kArchive7z, both},
        {"eicar.cab", qmxi::kArchiveCab, both},
        {"eicar.tar", qmxi::kArchiveTar, both},
        {"eicar.tar.gz", qmxi::kArchiveGzip, both},
        {"eicar-newc.cpio", qmxi::kArchiveCpio, both},
        {"eicar-odc.cpio", qmxi::kArchiveCpio, both},
        {"eicar-bin.cpio", qmxi::kArchiveCpio, both},
        {"eicar.com.gz", qmxi::kArchiveGzip, eicar},                    // named by the gzip header
        {"plain.com.gz", qmxi::kArchiveGzip, {{"plain.com", kEicar}}},  // by the file
        {"eicar.com.bz2", qmxi::kArchiveBzip2, eicar},
        {"eicar.com.xz", qmxi::kArchiveXz, eicar},
        {"eicar.com.lzma", qmxi::kArchiveXz, eicar},
        {"eicar-9.com.xz", qmxi::kArchiveXz, {{"eicar-9.com", kEicar}}},  // a 64 MiB dictionary
        {"eicar.com.Z", qmxi::kArchiveCmz, eicar},
        {"eicar.com.uue", qmxi::kArchiveUue, eicar},
        {"nested.tar.gz", qmxi::kArchiveGzip, {{"inner.zip", ""}}},
        {"sample.rar", qmxi::kArchiveRar, {{"test.txt", ""}, {"testdir/test.txt", ""}}},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> data = Sample(c.file);
        EXPECT_EQ(TypesOf(data), c.type) << c.file;
        qmxi::Code failure = 0;
        const std::vector<Member> members = Walk(data, std::string("dir\\") + c.file, &failure);
        EXPECT_EQ(failure, qmxi::kOk) << c.file;
        ASSERT_EQ(members.size(), c.members.size()) << c.file;
        for (size_t i = 0; i < members.size(); ++i) {
            EXPECT_EQ(members[i].name, c.members[i].name) << c.file;
            if (!c.members[i].content.empty()) {
                EXPECT_EQ(members[i].content, c.members[i].content) << c.file;
            }
        }
    }
}

TEST(ArchiveTest, OnlyTheTypesSwitchedOnAreOpened) {
    for (const char* file : {"eicar.zip", "eicar.7z", "eicar.cab", "eicar.tar", "eicar.tgz",
                             "eicar-newc.cpio", "eicar-bin.cpio", "eicar.com.bz2", "eicar.com.xz",
                             "eicar.com.Z", "eicar.com.uue", "sample.rar"}) {
        const std::vector<uint8_t> data = Sample(file);
        const uint32_t type = TypesOf(data);
        EXPECT_EQ(TypesOf(data, kAllTypes & ~type), 0u) << file;
    }
    // A tar.gz with tar off is a compressed file like any other: its content is the tar.
    const std::vector<Member> content =
        Walk(Sample("eicar.tgz"), "eicar.tgz", nullptr, qmxi::kArchiveGzip);
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0].name, "eicar.tar");
    EXPECT_EQ(content[0].content.size(), 10240u);

    for (const std::string& plain : {std::string("MZ\x90\0\3\0\0\0", 8), std::string(kEicar),
                                     std::string(), std::string(600, '\0')}) {
        EXPECT_EQ(TypesOf(Bytes(plain)), 0u);
    }
}

TEST(ArchiveTest, EncryptedMembersAndHeadersArePasswordProtected) {
    EXPECT_EQ(Walk(Sample("secret.zip"), "s")[0].content, CodeText(qmxi::kPasswordProtected));
    EXPECT_EQ(Walk(Sample("secret.7z"), "s")[0].content, CodeText(qmxi::kPasswordProtected));
    qmxi::Code failure = 0;
    EXPECT_TRUE(Walk(Sample("secret-headers.7z"), "s", &failure).empty());
    EXPECT_EQ(failure, qmxi::kPasswordProtected);
}

// Every sample cut short and with each byte flipped in turn: the walk ends with a code, within
// the limits, and never crashes (the sanitizer build watches the rest).
TEST(ArchiveTest, DamagedArchivesEndInAnErrorAndNothingWorse) {
    for (const char* file : {"eicar.zip", "eicar.7z", "eicar.cab", "eicar.tar.gz",
                             "eicar-newc.cpio", "eicar-bin.cpio", "eicar.com.bz2", "eicar.com.xz",
                             "eicar.com.Z", "eicar.com.uue", "sample.rar", "secret.zip"}) {
        const std::vector<uint8_t> data = Sample(file);
        std::vector<std::vector<uint8_t>> damaged;
        for (size_t cut : {size_t(1), data.size() / 4, data.size() / 2, data.size() - 1}) {
            damaged.emplace_back(data.begin(), data.begin() + cut);
        }
        for (size_t at = 0; at < data.size(); at += 3) {
            damaged.push_back(data);
            damaged.back()[at] ^= 0x5A;
        }
        for (const std::vector<uint8_t>& d : damaged) {
            qmxi::Code failure = 0;
            for (const Member& m : Walk(d, file, &failure)) EXPECT_LE(m.content.size(), 16u << 20);
            EXPECT_TRUE(failure == qmxi::kOk || failure == qmxi::kCorrupt ||
                        failure == qmxi::kFormatNotSupported ||
                        failure == qmxi::kPasswordProtected || failure == qmxi::kMultiVolume)
                << file << " " << CodeText(failure);
        }
    }
}

// Inputs that a compression takes but no format then does (the content of an empty .Z file):
// libarchive has chosen no format, and nothing may be asked of one.
TEST(ArchiveTest, ACompressionWithNothingInsideIsAnError) {
    for (const char* file : {"empty.Z", "empty.gz"}) {
        for (uint32_t types : {kAllTypes, qmxi::kArchiveCmz | qmxi::kArchiveGzip}) {
            qmxi::Code failure = 0;
            EXPECT_TRUE(Walk(Sample(file), file, &failure, types).empty());
            EXPECT_EQ(failure, qmxi::kCorrupt) << file;
        }
    }
}

// `sample` (a 7z with plain headers and one LZMA coder) with the coder's dictionary changed to
// `dictionary` bytes.
std::vector<uint8_t> With7zDictionary(const std::vector<uint8_t>& sample, uint32_t dictionary) {
    return qmxi::testing::With7zCoder(sample, 5,
                                      {uint8_t(dictionary), uint8_t(dictionary >> 8),
                                       uint8_t(dictionary >> 16), uint8_t(dictionary >> 24)});
}

// Headers that make a decoder ask for more memory than the engine allows (a dictionary, or a
// name, far larger than the object): the object cannot be checked for want of memory, and what
// the decoders took is all given back.
TEST(ArchiveTest, DecodersAskingForTooMuchMemoryAreRefused) {
    const std::vector<uint8_t> plain7z = Sample("plain-headers.7z");
    ASSERT_EQ(Walk(plain7z, "p.7z")[0].content, kEicar);
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
    } cases[] = {
        {"xz, 512 MiB dictionary", Sample("dict512m.com.xz")},
        {"7z, 512 MiB dictionary", With7zDictionary(plain7z, 512u << 20)},
        {"7z, 4 GiB dictionary", With7zDictionary(plain7z, 0xFFFFFFFFu)},
        {"cpio, 2.5 GB name", Sample("big-name.cpio")},
    };
    const uint64_t before = qmxi::DecoderMemoryInUse();
    for (const Case& c : cases) {
        qmxi::Code failure = 0;
        const std::vector<Member> members = Walk(c.data, "big", &failure);
        const bool refused =
            failure == qmxi::kOutOfMemory || (failure == qmxi::kOk && members.size() == 1 &&
                                              members[0].content == CodeText(qmxi::kOutOfMemory));
        EXPECT_TRUE(refused) << c.what << ": " << CodeText(failure)
                             << (members.empty() ? "" : " " + members[0].content);
        EXPECT_EQ(qmxi::DecoderMemoryInUse(), before) << c.what;
    }
}

void Put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// A zip whose central directory holds `records` entries, every one pointing at the same local
// header: a stored test file under a name of 60,004 bytes. Its end comes as zip64 records. The
// reader takes a record in memory for each directory entry before the first header is read: the
// directory fills the decoders' allowance, and the long name then asks for what is left.
std::vector<uint8_t> DirectoryOfOneLongName(size_t records) {
    const std::string name = std::string(60000, 'A') + ".com", eicar = kEicar;
    const uint32_t crc = 0x6851CF3C;  // of the test file
    std::vector<uint8_t> zip;
    Put(zip, 0x04034b50, 4);
    Put(zip, 20, 2);
    Put(zip, 0, 2);  // flags
    Put(zip, 0, 2);  // stored
    Put(zip, 0, 4);  // time and date
    Put(zip, crc, 4);
    Put(zip, eicar.size(), 4);
    Put(zip, eicar.size(), 4);
    Put(zip, name.size(), 2);
    Put(zip, 0, 2);
    zip.insert(zip.end(), name.begin(), name.end());
    zip.insert(zip.end(), eicar.begin(), eicar.end());

    std::vector<uint8_t> record;
    Put(record, 0x02014b50, 4);
    Put(record, 20, 2);
    Put(record, 20, 2);
    Put(record, 0, 2);
    Put(record, 0, 2);
    Put(record, 0, 4);
    Put(record, crc, 4);
    Put(record, eicar.size(), 4);
    Put(record, eicar.size(), 4);
    Put(record, 1, 2);  // a name of one byte
    Put(record, 0, 8);  // extra, comment, disk, internal attributes
    Put(record, 0, 4);  // external attributes
    Put(record, 0, 4);  // the local header's offset
    record.push_back('a');
    const uint64_t directoryOffset = zip.size();
    zip.reserve(zip.size() + records * record.size() + 98);
    for (size_t i = 0; i < records; ++i) zip.insert(zip.end(), record.begin(), record.end());
    const uint64_t directoryBytes = zip.size() - directoryOffset;

    const uint64_t zip64End = zip.size();
    Put(zip, 0x06064b50, 4);
    Put(zip, 44, 8);
    Put(zip, 45, 2);
    Put(zip, 45, 2);
    Put(zip, 0, 8);  // this disk, the directory's disk
    Put(zip, records, 8);
    Put(zip, records, 8);
    Put(zip, directoryBytes, 8);
    Put(zip, directoryOffset, 8);
    Put(zip, 0x07064b50, 4);  // the locator
    Put(zip, 0, 4);
    Put(zip, zip64End, 8);
    Put(zip, 1, 4);
    Put(zip, 0x06054b50, 4);  // the end record, its fields in the zip64 record
    Put(zip, 0, 4);
    Put(zip, 0xFFFF, 2);
    Put(zip, 0xFFFF, 2);
    Put(zip, 0xFFFFFFFF, 4);
    Put(zip, 0xFFFFFFFF, 4);
    Put(zip, 0, 2);
    return zip;
}

// Directories of a growing number of records under a ceiling of 1 MiB (the shape, scaled down, of
// a zip of 175 MB under the engine's own ceiling): the allowance runs out while the long name is
// copied or converted, where libarchive would end the process, or already in the directory. Each
// one is out of memory or gives its test file, and what the decoders took is all given back.
TEST(ArchiveTest, ADirectoryFillingTheDecodersAllowanceIsOutOfMemoryOrRead) {
    qmxi::ArchiveLimits limits;
    limits.decoderMemoryBytes = 1u << 20;
    const uint64_t before = qmxi::DecoderMemoryInUse();
    int read = 0, outOfMemory = 0;
    for (size_t records = 2048; records <= 8192; records += 128) {
        const std::vector<uint8_t> zip = DirectoryOfOneLongName(records);
        {
            qmxi::MemoryReader reader(zip.data(), zip.size());
            uint64_t budget = 1 << 20;
            qmxi::ArchiveReader archive(reader, "d.zip", kAllTypes, limits, budget,
                                        [] { return true; });
            qmxi::ArchiveMember member;
            bool atEnd = false;
            const qmxi::Code code = archive.Next(member, atEnd);
            if (code == qmxi::kOk) {
                ASSERT_FALSE(atEnd) << records;
                EXPECT_EQ(member.name.size(), 60004u) << records;
                std::string content;
                const qmxi::Code data =
                    archive.ReadMember(member, [&](const uint8_t* bytes, size_t length) {
                        content.append(reinterpret_cast<const char*>(bytes), length);
                        return true;
                    });
                EXPECT_TRUE(data == qmxi::kOutOfMemory || (data == qmxi::kOk && content == kEicar))
                    << records << " " << CodeText(data);
                ++(data == qmxi::kOk ? read : outOfMemory);
            } else {
                EXPECT_EQ(code, qmxi::kOutOfMemory) << records;
                ++outOfMemory;
            }
        }
        EXPECT_EQ(qmxi::DecoderMemoryInUse(), before) << records;
    }
    // The sweep runs from directories that fit to directories that do not.
    EXPECT_GT(read, 0);
    EXPECT_GT(outOfMemory, 0);
}

TEST(ArchiveTest, LimitsStopWhatWouldUnpackWithoutEnd) {
    // 24 MiB of zeros in a gzip stream of about 24 KiB: stopped at 16 MiB, past 250 times its size.
    const std::vector<uint8_t> bomb = qmxi::testing::Gzip(std::vector<uint8_t>(24u << 20, 0));
    std::vector<Member> members = Walk(bomb, "bomb.gz");
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].content, CodeText(qmxi::kZipBomb));

    // The scanned object's budget runs out, in a member declaring its size and in one that does
    // not.
    EXPECT_EQ(Walk(Sample("eicar.zip"), "z", nullptr, kAllTypes, 10)[0].content,
              CodeText(qmxi::kZipBomb));
    EXPECT_EQ(Walk(Sample("eicar.com.xz"), "x", nullptr, kAllTypes, 10)[0].content,
              CodeText(qmxi::kZipBomb));

    // A member unpacking to more than it declared.
    qmxi::testing::TestMember liar{"liar.com", std::vector<uint8_t>(100000, 'a')};
    liar.declaredSize = 1000;
    members = Walk(qmxi::testing::BuildZip({liar, {"e.com", Bytes(kEicar)}}), "z");
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].content, CodeText(qmxi::kCorrupt));
    EXPECT_EQ(members[1].content, kEicar);
}

// Names come as the archive holds them; the engine's caller writes control characters out where
// it shows a name.
TEST(ArchiveTest, MemberNamesComeAsTheArchiveHoldsThem) {
    const std::vector<Member> members = Walk(
        qmxi::testing::BuildZip({{"a\r\nb\x1b[1m.com", Bytes("x")}, {"../../up.com", Bytes("z")}}),
        "z");
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].name, "a\r\nb\x1b[1m.com");
    EXPECT_EQ(members[1].name, "../../up.com");  // only ever a name here, never a path to write
}

TEST(ArchiveTest, AnObjectThatCannotBeReadIsAScanFailure) {
    struct Failing : qmxi::ByteReader {
        uint64_t Size() const override { return 4096; }
        bool Read(uint64_t, void*, size_t, size_t*) override { return false; }
    } failing;
    const qmxi::ArchiveLimits limits;
    uint64_t budget = 1 << 20;
    qmxi::ArchiveReader archive(failing, "f", kAllTypes, limits, budget, [] { return true; });
    qmxi::ArchiveMember member;
    bool atEnd = false;
    EXPECT_EQ(archive.Next(member, atEnd), qmxi::kScanFailed);
    EXPECT_TRUE(archive.Broken());
}

}  // namespace
