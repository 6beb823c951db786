/*
 * Tests the container reader against containers that the test helpers build in memory and install
 * into the MemoryFiles file set. Each test checks the codes the reader answers for a bad argument,
 * a damaged header or table, corrupt section data or a failing file operation. It also checks that
 * every form of section reads back byte for byte over any part layout and in any read pattern.
 * Cases that damage part 1 call FixTocMac afterwards, so the table's MAC is valid again and the
 * parser reaches the damaged field. TearDown then checks that every part file handle was closed.
 */
#include "Kelvotainer.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>

#include "KelvoTestSupport.h"

namespace kelvo {
namespace {

// Part-file callbacks that open without checking the header, so that the reader's own checks
// answer their codes instead of the default callback's 9.
intptr_t WINAPI OpenUnchecked(Kelvotainer*, const wchar_t* name, uint32_t, KelvoHeaderCheckFn,
                              void* user) {
    // Counts the open in the int that `user` points to, then opens through MemoryFiles without
    // running the header check it is handed.
    ++*static_cast<int*>(user);
    return MemoryFiles::Get().Access()->open(name, kKelvoOpenMode);
}
void WINAPI CloseUnchecked(Kelvotainer*, intptr_t handle, void*) {
    MemoryFiles::Get().Access()->close(handle);
}

class ContainerTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Every object was released: no part file may stay open.
        EXPECT_EQ(MemoryFiles::Get().OpenHandles(), 0);
    }
    // A version-1 spec with both callbacks, &opens_ as the user pointer and the last two fields
    // left null.
    KelvoFileSpec UncheckedSpec() {
        return {kKelvoFileSpecV1, OpenUnchecked, CloseUnchecked, &opens_, nullptr, nullptr};
    }
    // Counts part opens through OpenUnchecked. CustomCallbacksOpenAndCloseEveryPart reads it.
    int opens_ = 0;
};

// Offsets in part 1 of the table of contents of a container with `parts` parts.
size_t FirstEntry(size_t parts) { return 60 + 4 * parts; }

TEST_F(ContainerTest, CreateRefusesMissingOrInconsistentArguments) {
    Install(Build({Section("data", Sample(100, 1))}));
    const KelvoFileAccess* good = MemoryFiles::Get().Access();
    KelvoFileAccess wrongTag = *good, noSeek = *good;
    wrongTag.tag = 0x464C0002;
    noSeek.seek = nullptr;
    // A version value the reader does not accept, with every other field null.
    const KelvoFileSpec badVersion = {0x50540003, nullptr, nullptr, nullptr, nullptr, nullptr};
    // An open callback given without a close callback is refused.
    const KelvoFileSpec oneCallback = {kKelvoFileSpecV1, OpenUnchecked, nullptr,
                                       nullptr,          nullptr,       nullptr};
    // A version-2 spec that gives only the first extension is refused.
    const KelvoFileSpec oneExtension = {kKelvoFileSpecV2, nullptr, nullptr,
                                        nullptr,          L".vdb", nullptr};

    struct Case {
        const char* what;
        const KelvoGuid* iid;
        const wchar_t* base;
        const KelvoFileSpec* fileSpec;
        const KelvoFileAccess* access;
        uint16_t expected;
    } cases[] = {
        {"no interface id", nullptr, nullptr, nullptr, good, KelvoBadArgument},
        {"fileSpec version", &IKelvotainer, nullptr, &badVersion, good, KelvoBadArgument},
        {"one callback", &IKelvotainer, nullptr, &oneCallback, good, KelvoBadArgument},
        {"one extension", &IKelvotainer, nullptr, &oneExtension, good, KelvoBadArgument},
        {"no access", &IKelvotainer, nullptr, nullptr, nullptr, KelvoBadArgument},
        {"access tag", &IKelvotainer, nullptr, nullptr, &wrongTag, KelvoBadArgument},
        {"access without seek", &IKelvotainer, nullptr, nullptr, &noSeek, KelvoBadArgument},
        {"9-character base name", &IKelvotainer, L"abcdefghi", nullptr, good, KelvoBaseNameTooLong},
        {"missing file", &IKelvotainer, L"other", nullptr, good, KelvoOpenFailed},
        {"stream interface", &IKelvoStream, nullptr, nullptr, good, KelvoNoInterface},
    };
    for (const Case& c : cases) {
        // The pointer starts at a non-null dummy value, so the test can see that every failing
        // create writes nullptr.
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(CreateKelvotainer(&object, c.iid, L"", c.base, c.fileSpec, c.access), c.expected)
            << c.what;
        EXPECT_EQ(object, nullptr) << c.what;
    }
    EXPECT_EQ(CreateKelvotainer(nullptr, &IKelvotainer, L"", nullptr, nullptr, good),
              KelvoBadArgument);
    // An 8-character base name is accepted (and simply not found here).
    void* object = nullptr;
    // Eight characters pass the length check, so the failure is only a file that is not there.
    EXPECT_EQ(CreateKelvotainer(&object, &IKelvotainer, L"", L"abcdefgh", nullptr, good),
              KelvoOpenFailed);
}

TEST_F(ContainerTest, PartFilesAreNamedFromFolderBaseAndExtensions) {
    // 3000 bytes in 1000-byte parts need at least three parts.
    const auto parts = Build({Section("data", Sample(3000, 2))}, 1000);
    ASSERT_GE(parts.size(), 3u);
    MemoryFiles::Get().Clear();
    // Part names are the folder plus the base name plus the extension. Later parts get ".v" and a
    // two-digit number, as in "dir/engine.v03".
    MemoryFiles::Get().PutParts(parts, L"dir/engine", L".vdb", L".v");
    const KelvoFileSpec fileSpec = {kKelvoFileSpecV2, nullptr, nullptr, nullptr, L".vdb", L".v"};
    Ref<Kelvotainer> container;
    ASSERT_EQ(CreateKelvotainer(container.out(), &IKelvotainer, L"dir/", L"engine", &fileSpec,
                                MemoryFiles::Get().Access()),
              KelvoOk);
    Ref<KelvoStream> stream;
    ASSERT_EQ(container->OpenSection("data", stream.typed()), KelvoOk);
    EXPECT_EQ(ReadAll(stream.get()), Sample(3000, 2));
    EXPECT_TRUE(MemoryFiles::Get().Bytes(L"dir/engine.v03").size() > 0);
    // Every part was opened with the same mode, 133.
    for (uint32_t mode : MemoryFiles::Get().ModesSeen()) EXPECT_EQ(mode, 133u);
}

TEST_F(ContainerTest, ObjectsCountReferencesAndAnswerTheirInterfaces) {
    Install(Build({Section("data", Sample(10, 3))}));
    Ref<Kelvotainer> container;
    ASSERT_EQ(OpenContainer(container), KelvoOk);

    void* same = nullptr;
    // QueryInterface hands back the same pointer and adds a reference, so the Release that follows
    // answers 1.
    EXPECT_EQ(container->QueryInterface(&IKelvoUnknown, &same), KelvoOk);
    EXPECT_EQ(same, container.get());
    EXPECT_EQ(container->Release(), 1);
    void* other = reinterpret_cast<void*>(1);
    // A failed query nulls the output and sets LastError. Reading LastError once clears it.
    EXPECT_EQ(container->QueryInterface(&IKelvoStream, &other), KelvoNoInterface);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(container->LastError(), KelvoNoInterface);
    EXPECT_EQ(container->LastError(), KelvoOk);  // reading clears it

    // A stream keeps its container: with the caller's reference gone, the stream still reads.
    KelvoStream* stream = nullptr;
    ASSERT_EQ(container->OpenSection("data", &stream), KelvoOk);
    // GetContainer adds a reference. The count is then the caller's, the stream's and this one, so
    // Release answers 2.
    Kelvotainer* back = stream->GetContainer();
    EXPECT_EQ(back, container.get());
    EXPECT_EQ(back->Release(), 2);
    // Dropping the caller's reference leaves the stream's reference, which keeps the container
    // alive while the stream reads.
    container.Reset();
    EXPECT_EQ(ReadAll(stream), Sample(10, 3));
    // The raw pointer owns the single reference from OpenSection, and the last Release brings the
    // count to 0.
    EXPECT_EQ(stream->AddRef(), 2);
    EXPECT_EQ(stream->Release(), 1);
    EXPECT_EQ(stream->Release(), 0);
}

// A change to part 1 and the code opening the container must then answer.
struct Damage {
    const char* what;
    // Changes part 1 in place.
    std::function<void(std::vector<uint8_t>&)> apply;
    uint16_t expected;
};

TEST_F(ContainerTest, DamagedHeadersAndTablesAnswerTheirCodes) {
    // The section is compressed and MAC-checked but not scrambled. The flags follow the order
    // compress, scramble, mac.
    const auto good = Build({Section("data", Sample(50, 4), true, false, true)});
    const size_t entry = FirstEntry(1);
    const Damage damages[] = {
        {"magic", [](auto& p) { p[0] = 'X'; }, KelvoFormatError},
        {"version", [](auto& p) { p[4] = 2; }, KelvoBadPartVersion},
        {"part number 0xFFFF", [](auto& p) { p[22] = p[23] = 0xFF; }, KelvoBadPartNumber},
        {"part number 2", [](auto& p) { p[22] = 2; }, KelvoFormatError},
        {"short header", [](auto& p) { p.resize(20); }, KelvoFormatError},
        {"TOC tag", [](auto& p) { p[26] = 'X'; }, KelvoFormatError},
        {"TOC length 65536", [](auto& p) { Put32At(p, 28, 65536); }, KelvoFormatError},
        {"TOC length 11", [](auto& p) { Put32At(p, 28, 11); }, KelvoFormatError},
        {"TOC cut short", [](auto& p) { p.resize(60); }, KelvoFormatError},
        {"TOC body byte", [](auto& p) { p[45] ^= 1; }, KelvoMacMismatch},
        {"MAC value", [](auto& p) { p[32] ^= 1; }, KelvoMacMismatch},
        {"PLIS tag",
         [](auto& p) {
             p[36] = 'X';
             FixTocMac(p);
         },
         KelvoFormatError},
        {"100 parts",
         [](auto& p) {
             // The table declares 100 parts while only one exists.
             Put32At(p, 44, 100);
             FixTocMac(p);
         },
         KelvoFormatError},
        {"SLIS tag",
         [](auto& p) {
             p[52] = 'X';
             FixTocMac(p);
         },
         KelvoFormatError},
        {"more sections than the body holds",
         [](auto& p) {
             // A section count of 2 when the body holds one entry.
             Put32At(p, 60, 2);
             FixTocMac(p);
         },
         KelvoFormatError},
        {"huge section count",
         [](auto& p) {
             Put32At(p, 60, 0xFFFFFFFF);
             FixTocMac(p);
         },
         KelvoFormatError},
        {"compression tag",
         [&](auto& p) {
             // Entry fields used below: the compression tag at +16, the scrambling tag at +20, its
             // parameter at +24, the check tag byte at +31, the MAC parameter length at +32 and
             // the uncompressed size at +40.
             p[entry + 16 + 2] = 'X';
             FixTocMac(p);
         },
         KelvoBadCompression},
        {"scrambling tag",
         [&](auto& p) {
             std::memcpy(&p[entry + 20], "CRXX", 4);
             FixTocMac(p);
         },
         KelvoBadScrambling},
        {"scrambling parameter",
         [&](auto& p) {
             Put32At(p, entry + 24, 1);
             FixTocMac(p);
         },
         KelvoFormatError},
        {"check tag",
         [&](auto& p) {
             p[entry + 31] = 2;
             FixTocMac(p);
         },
         KelvoBadCheck},
        {"MAC parameter length",
         [&](auto& p) {
             Put32At(p, entry + 32, 8);
             FixTocMac(p);
         },
         KelvoBadCheck},
        {"no check with a parameter",
         [&](auto& p) {
             // Check tag 0 with a check parameter still present is a format error.
             p[entry + 31] = 0;
             FixTocMac(p);
         },
         KelvoFormatError},
        {"uncompressed size above 2 GiB",
         [&](auto& p) {
             // 0x80000000 is 2 GiB, one past the largest int32.
             Put32At(p, entry + 40, 0x80000000u);
             FixTocMac(p);
         },
         KelvoFormatError},
    };
    for (const Damage& d : damages) {
        auto parts = good;
        d.apply(parts[0]);
        Install(parts);
        const KelvoFileSpec fileSpec = UncheckedSpec();
        Ref<Kelvotainer> container;
        // The unchecked callbacks let the reader's own checks answer. A failed open must leave no
        // container and no open handle.
        EXPECT_EQ(OpenContainer(container, &fileSpec), d.expected) << d.what;
        EXPECT_FALSE(container) << d.what;
        EXPECT_EQ(MemoryFiles::Get().OpenHandles(), 0) << d.what;
    }
    // The default open callback checks the header itself and answers -1, which is code 9.
    auto parts = good;
    parts[0][0] = 'X';
    Install(parts);
    Ref<Kelvotainer> container;
    // The default callback rejects the header itself, so the reader answers KelvoOpenFailed
    // instead of the specific code.
    EXPECT_EQ(OpenContainer(container), KelvoOpenFailed);
}

TEST_F(ContainerTest, PartOfAnotherContainerIsRefused) {
    const std::vector<uint8_t> data = Sample(500, 5);
    auto parts = Build({Section("data", data)}, 300);
    ASSERT_GE(parts.size(), 2u);
    // Part 1 still opens, because part 2 is first read when the section data needs it.
    parts[1][6] ^= 0xFF;  // container id of part 2
    Install(parts);
    const KelvoFileSpec fileSpec = UncheckedSpec();
    Ref<Kelvotainer> container;
    ASSERT_EQ(OpenContainer(container, &fileSpec), KelvoOk);
    Ref<KelvoStream> stream;
    ASSERT_EQ(container->OpenSection("data", stream.typed()), KelvoOk);
    std::vector<uint8_t> buffer(500);
    // The read that reaches the foreign part answers 0xFFFF with KelvoFormatError.
    EXPECT_EQ(stream->Read(buffer.data(), 500), 0xFFFF);
    EXPECT_EQ(stream->LastError(), KelvoFormatError);

    // Through the default callbacks the same part fails its header check when it is opened.
    Ref<Kelvotainer> checked;
    ASSERT_EQ(OpenContainer(checked), KelvoOk);
    ASSERT_EQ(checked->OpenSection("data", stream.typed()), KelvoOk);
    EXPECT_EQ(stream->Read(buffer.data(), 500), 0xFFFF);
    EXPECT_EQ(stream->LastError(), KelvoOpenFailed);
}

TEST_F(ContainerTest, OpenSectionFindsTheNameAndChecksTheSectionHeader) {
    auto parts = Build({Section("first", Sample(20, 6)), Section("archinfo", Sample(30, 7))});
    Install(parts);
    Ref<Kelvotainer> container;
    ASSERT_EQ(OpenContainer(container), KelvoOk);
    Ref<KelvoStream> stream;
    EXPECT_EQ(container->OpenSection("missing", stream.typed()), KelvoNoSection);
    EXPECT_EQ(container->LastError(), KelvoNoSection);
    // A null name is refused as a bad argument.
    EXPECT_EQ(container->OpenSection(nullptr, stream.typed()), KelvoBadArgument);
    ASSERT_EQ(container->OpenSection("archinfo", stream.typed()), KelvoOk);
    char name[8];
    ASSERT_EQ(stream->GetName(name), KelvoOk);
    // The buffer has room for exactly eight bytes, so an eight-character name is compared with no
    // terminator.
    EXPECT_EQ(std::string(name, 8), "archinfo");
    EXPECT_EQ(stream->GetSize(), 30);
    EXPECT_EQ(ReadAll(stream.get()), Sample(30, 7));

    // The section header must repeat the table's name and size.
    const uint32_t position = Le32At(parts[0], FirstEntry(1) + 12);
    for (size_t at : {size_t(0), size_t(6), size_t(12)}) {
        auto damaged = parts;
        // Each of offsets 0, 6 and 12 in the section header gets a flipped bit. The container
        // still opens, but OpenSection must refuse the section.
        damaged[0][position + at] ^= 0x20;
        Install(damaged);
        Ref<Kelvotainer> c;
        ASSERT_EQ(OpenContainer(c), KelvoOk);
        EXPECT_EQ(c->OpenSection("first", stream.typed()), KelvoFormatError) << at;
        EXPECT_EQ(c->LastError(), KelvoFormatError);
    }
}

// Section kinds read back through streams, over one part and over many small ones.
TEST_F(ContainerTest, SectionsReadBackWhateverTheirFormAndLayout) {
    struct Form {
        bool compress, scramble, mac;
    } forms[] = {{false, false, false},
                 {true, false, false},
                 {false, true, false},
                 {false, false, true},
                 {true, true, true}};
    // Three layouts. The 700-byte size spreads every section over many parts.
    for (uint32_t partSize : {0u, 700u, 5000u}) {
        std::vector<SectionInput> sections;
        for (size_t i = 0; i < 5; ++i)
            sections.push_back(Section("s" + std::to_string(i), Sample(3000 + 1000 * i, 10 + i),
                                       forms[i].compress, forms[i].scramble, forms[i].mac));
        // An empty section with all three forms must still open and read back as nothing.
        sections.push_back(Section("empty", {}, true, true, true));
        Install(Build(sections, partSize));
        Ref<Kelvotainer> container;
        ASSERT_EQ(OpenContainer(container), KelvoOk) << partSize;
        EXPECT_EQ(container->VerifySections(nullptr), KelvoOk) << partSize;
        for (const SectionInput& s : sections) {
            Ref<KelvoStream> stream;
            ASSERT_EQ(container->OpenSection(s.name.c_str(), stream.typed()), KelvoOk) << s.name;
            EXPECT_EQ(stream->GetSize(), static_cast<int32_t>(s.data.size()));
            // Reads in 1000-byte pieces, so reads cross part boundaries.
            EXPECT_EQ(ReadAll(stream.get(), 1000), s.data) << s.name << " parts of " << partSize;
        }
    }
}

TEST_F(ContainerTest, SectionCrossingIntoPartTwoContinuesAfterItsHeader) {
    const std::vector<uint8_t> data = Sample(400, 20);
    auto parts = Build({Section("data", data)}, 300);
    ASSERT_EQ(parts.size(), 2u);
    const uint32_t position = Le32At(parts[0], FirstEntry(2) + 12);
    // Data in part 1 starts after the 16-byte section header. For example, a header at 200 leaves
    // 300 - 216 = 84 bytes in part 1.
    const size_t inPartOne = 300 - (position + 16);
    ASSERT_LT(inPartOne, data.size());
    // The writer put the rest right after part 2's header; the reader must find it there.
    EXPECT_TRUE(std::equal(data.begin() + inPartOne, data.end(), parts[1].begin() + 24));
    Install(parts);
    Ref<Kelvotainer> container;
    ASSERT_EQ(OpenContainer(container), KelvoOk);
    Ref<KelvoStream> stream;
    ASSERT_EQ(container->OpenSection("data", stream.typed()), KelvoOk);
    EXPECT_EQ(ReadAll(stream.get(), 7), data);

    // A section header that ends exactly at the end of part 1: the data starts after part 2's
    // header. The table's length depends on the number of parts, so look for that part size.
    bool found = false;
    // Part sizes too small for the table make the writer throw, and they are skipped. The search
    // stops at the size where the section header ends exactly at the end of part 1.
    for (uint32_t partSize = 100; partSize < 300 && !found; ++partSize) {
        try {
            parts = Build({Section("data", data)}, partSize);
        } catch (const std::runtime_error&) {
            continue;  // too small for the table of contents
        }
        found = Le32At(parts[0], FirstEntry(parts.size()) + 12) + 16 == parts[0].size();
    }
    ASSERT_TRUE(found);
    // With no data in part 1, the first 50 bytes of data must start at offset 24 of part 2.
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 50, parts[1].begin() + 24));
    Install(parts);
    ASSERT_EQ(OpenContainer(container), KelvoOk);
    ASSERT_EQ(container->OpenSection("data", stream.typed()), KelvoOk);
    EXPECT_EQ(ReadAll(stream.get()), data);
}

TEST_F(ContainerTest, ScrambledSectionReadsAlikeInAnyPiecesFromAnyPosition) {
    // Incompressible bytes in a scrambled-only section spread over 2500-byte parts.
    const std::vector<uint8_t> data = Sample(9000, 30, false);
    Install(Build({Section("x", data, false, true, false)}, 2500));
    Ref<Kelvotainer> container;
    ASSERT_EQ(OpenContainer(container), KelvoOk);
    Ref<KelvoStream> stream;
    ASSERT_EQ(container->OpenSection("x", stream.typed()), KelvoOk);
    // Piece sizes on both sides of 32 and 4096, plus the whole section, each read from five
    // starting positions.
    for (uint16_t piece : {1, 3, 31, 32, 33, 4095, 4096, 4097, 9000}) {
        for (int32_t start : {0, 1, 31, 4000, 8999}) {
            ASSERT_EQ(stream->Seek(start), start);
            const std::vector<uint8_t> got = ReadAll(stream.get(), piece);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + start) &&
                        got.size() == data.size() - start)
                << "piece " << piece << " from " << start;
        }
    }
}

TEST_F(ContainerTest, SeekStaysWithinTheSection) {
    Install(Build({Section("plain", Sample(100, 40)), Section("packed", Sample(5000, 41), true)}));
    Ref<Kelvotainer> container;
    ASSERT_EQ(OpenContainer(container), KelvoOk);
    for (const char* name : {"plain", "packed"}) {
        Ref<KelvoStream> stream;
        ASSERT_EQ(container->OpenSection(name, stream.typed()), KelvoOk);
        const int32_t size = stream->GetSize();
        uint8_t byte;
        // Seeking to the size itself is allowed, and a read there answers 0 with no error. Past
        // the end is out of range, and a negative position is a bad argument. Neither failed seek
        // moves the position.
        EXPECT_EQ(stream->Seek(size), size) << name;
        EXPECT_EQ(stream->Read(&byte, 1), 0) << name;
        EXPECT_EQ(stream->LastError(), KelvoOk) << name;
        EXPECT_EQ(stream->Seek(size + 1), -1) << name;
        EXPECT_EQ(stream->LastError(), KelvoOutOfRange) << name;
        EXPECT_EQ(stream->Seek(-1), -1) << name;
        EXPECT_EQ(stream->LastError(), KelvoBadArgument) << name;
        EXPECT_EQ(stream->Tell(), size) << name;
        // A null buffer answers 0xFFFF with KelvoBadArgument.
        EXPECT_EQ(stream->Read(nullptr, 1), 0xFFFF) << name;
        EXPECT_EQ(stream->LastError(), KelvoBadArgument) << name;
    }
}

TEST_F(ContainerTest, CompressedStreamRestartsWhenReadBackwards) {
    const std::vector<uint8_t> data = Sample(100000, 50);
    // Compressed, scrambled and MAC-checked, in 20,000-byte parts.
    Install(Build({Section("z", data, true, true, true)}, 20000));
    Ref<Kelvotainer> container;
    ASSERT_EQ(OpenContainer(container), KelvoOk);
    Ref<KelvoStream> stream;
    ASSERT_EQ(container->OpenSection("z", stream.typed()), KelvoOk);
    EXPECT_EQ(ReadAll(stream.get(), 5000), data);
    ASSERT_EQ(stream->Seek(0), 0);
    EXPECT_EQ(ReadAll(stream.get(), 777), data);
    // Backwards and forwards across the output window.
    for (int32_t at : {90000, 10, 50000, 49999, 4096, 4095, 99999}) {
        uint8_t piece[300];
        ASSERT_EQ(stream->Seek(at), at);
        const uint16_t got = stream->Read(piece, 300);
        ASSERT_EQ(got, std::min<size_t>(300, data.size() - at));
        EXPECT_TRUE(std::equal(piece, piece + got, data.begin() + at)) << at;
        EXPECT_EQ(stream->Tell(), at + got);
    }
}

TEST_F(ContainerTest, CompressionThatDoesNotShrinkIsReadWithoutInflating) {
    // Noise does not compress: the writer keeps it as it is under "COZL" with equal sizes, and
    // only a reader that does not inflate gets it back.
    const std::vector<uint8_t> noise = Sample(3000, 60, false);
    auto parts = Build({Section("raw", noise, true)});
    const size_t entry = FirstEntry(1);
    ASSERT_EQ(std::memcmp(&parts[0][entry + 16], "COZL", 4), 0);
    // The two size fields of the entry, at +8 and +36, are equal.
    ASSERT_EQ(Le32At(parts[0], entry + 8), Le32At(parts[0], entry + 36));
    Install(parts);
    Ref<Kelvotainer> container;
    ASSERT_EQ(OpenContainer(container), KelvoOk);
    Ref<KelvoStream> stream;
    ASSERT_EQ(container->OpenSection("raw", stream.typed()), KelvoOk);
    EXPECT_EQ(ReadAll(stream.get()), noise);
}

// The bytes are marked compressed and precompressed, and `declared` is recorded as their
// uncompressed size.
SectionInput Precompressed(const std::string& name, const std::vector<uint8_t>& zlibData,
                           uint32_t declared) {
    SectionInput s = Section(name, zlibData, true);
    s.precompressed = true;
    s.uncompressedSize = declared;
    return s;
}

// Deflates at level 6 and trims the buffer to the real compressed length.
std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data) {
    uLongf length = compressBound(static_cast<uLong>(data.size()));
    std::vector<uint8_t> out(length);
    compress2(out.data(), &length, data.data(), static_cast<uLong>(data.size()), 6);
    out.resize(length);
    return out;
}

TEST_F(ContainerTest, BrokenCompressedDataFailsAndTheStreamKeepsWorking) {
    const std::vector<uint8_t> data = Sample(20000, 70);
    const std::vector<uint8_t> packed = Deflate(data);
    std::vector<uint8_t> corrupt = packed;
    corrupt[packed.size() / 2] ^= 0xFF;
    std::vector<uint8_t> cut(packed.begin(), packed.begin() + packed.size() / 2);
    // "corrupt" flips a middle byte and "cut" keeps only the first half. "long" declares more
    // bytes than the data holds, and "short" declares 1000 of 20,000. "notzlib" is the raw data.
    Install(Build({Precompressed("good", packed, 20000), Precompressed("corrupt", corrupt, 20000),
                   Precompressed("cut", cut, 20000), Precompressed("long", packed, 30000),
                   Precompressed("short", packed, 1000), Precompressed("notzlib", data, 19999)}));
    Ref<Kelvotainer> container;
    ASSERT_EQ(OpenContainer(container), KelvoOk);

    // A failing stream answers 28 and keeps answering later reads: from the start again, the
    // bytes before the damage come back.
    struct Case {
        const char* name;
        bool fails;
        bool startReadable;
    } cases[] = {{"good", false, true}, {"corrupt", true, true}, {"cut", true, true},
                 {"long", true, true},  {"short", false, true},  {"notzlib", true, false}};
    for (const Case& c : cases) {
        Ref<KelvoStream> stream;
        ASSERT_EQ(container->OpenSection(c.name, stream.typed()), KelvoOk) << c.name;
        std::vector<uint8_t> out;
        uint16_t got = 0;
        uint8_t buffer[1024];
        while ((got = stream->Read(buffer, sizeof buffer)) != 0 && got != 0xFFFF)
            out.insert(out.end(), buffer, buffer + got);
        // Damaged data may give wrong bytes before the inflater notices; the others give true ones.
        if (std::string(c.name) != "corrupt") {
            EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin())) << c.name;
        }
        if (!c.fails) {
            EXPECT_EQ(got, 0) << c.name;
            // A good stream delivers exactly GetSize bytes. For "short" that is 1000.
            EXPECT_EQ(out.size(), static_cast<size_t>(stream->GetSize())) << c.name;
            continue;
        }
        EXPECT_EQ(got, 0xFFFF) << c.name;
        EXPECT_EQ(stream->LastError(), KelvoInflateFailed) << c.name;
        // After a failure, Tell equals the bytes actually delivered.
        EXPECT_EQ(stream->Tell(), static_cast<int32_t>(out.size())) << c.name;
        ASSERT_EQ(stream->Seek(0), 0);
        if (c.startReadable) {
            ASSERT_EQ(stream->Read(buffer, 100), 100) << c.name;
            EXPECT_TRUE(std::equal(buffer, buffer + 100, data.begin())) << c.name;
        } else {
            EXPECT_EQ(stream->Read(buffer, 100), 0xFFFF) << c.name;
            EXPECT_EQ(stream->LastError(), KelvoInflateFailed) << c.name;
        }
    }
}

TEST_F(ContainerTest, FailedFileAccessIsReportedAndLaterReadsRecover) {
    const std::vector<uint8_t> plain = Sample(30000, 80), packed = Sample(30000, 81);
    // "plain" is scrambled and "packed" is compressed, both in 9000-byte parts.
    Install(Build({Section("plain", plain, false, true), Section("packed", packed, true)}, 9000));
    Ref<Kelvotainer> container;
    ASSERT_EQ(OpenContainer(container), KelvoOk);
    for (const char* name : {"plain", "packed"}) {
        Ref<KelvoStream> stream;
        ASSERT_EQ(container->OpenSection(name, stream.typed()), KelvoOk);
        uint8_t buffer[5000];
        ASSERT_EQ(stream->Read(buffer, 5000), 5000) << name;
        // With reads failing the stream answers KelvoReadFailed, and with seeks failing it answers
        // KelvoSeekFailed. In both cases the position stays at 5000, and a later read continues
        // correctly.
        MemoryFiles::Get().FailReads(true);
        EXPECT_EQ(stream->Read(buffer, 5000), 0xFFFF) << name;
        EXPECT_EQ(stream->LastError(), KelvoReadFailed) << name;
        MemoryFiles::Get().FailReads(false);
        MemoryFiles::Get().FailSeeks(true);
        EXPECT_EQ(stream->Read(buffer, 5000), 0xFFFF) << name;
        EXPECT_EQ(stream->LastError(), KelvoSeekFailed) << name;
        MemoryFiles::Get().FailSeeks(false);
        EXPECT_EQ(stream->Tell(), 5000) << name;
        std::vector<uint8_t> rest = ReadAll(stream.get(), 3000);
        const std::vector<uint8_t>& data = std::string(name) == "plain" ? plain : packed;
        EXPECT_TRUE(rest.size() == data.size() - 5000 &&
                    std::equal(rest.begin(), rest.end(), data.begin() + 5000))
            << name;
    }
}

TEST_F(ContainerTest, ReadNeverAnswersTheFailureValueForData) {
    const std::vector<uint8_t> data = Sample(70000, 90);
    Install(Build({Section("big", data)}));
    Ref<Kelvotainer> container;
    ASSERT_EQ(OpenContainer(container), KelvoOk);
    Ref<KelvoStream> stream;
    ASSERT_EQ(container->OpenSection("big", stream.typed()), KelvoOk);
    std::vector<uint8_t> buffer(0xFFFF);
    // A request for 0xFFFF bytes gets 0xFFFE, because 0xFFFF is the failure value. The 70,000-byte
    // section holds more than that.
    EXPECT_EQ(stream->Read(buffer.data(), 0xFFFF), 0xFFFE);
    EXPECT_EQ(stream->Tell(), 0xFFFE);
}

TEST_F(ContainerTest, VerifySectionsFindsChangedData) {
    const std::vector<uint8_t> a = Sample(6000, 100), b = Sample(6000, 101);
    auto parts =
        Build({Section("a", a, true, true, true), Section("b", b, false, false, true)}, 4000);
    Install(parts);
    Ref<Kelvotainer> container;
    ASSERT_EQ(OpenContainer(container), KelvoOk);
    EXPECT_EQ(container->VerifySections(nullptr), KelvoOk);
    EXPECT_EQ(container->VerifySections("b"), KelvoOk);
    EXPECT_EQ(container->VerifySections("c"), KelvoNoSection);
    EXPECT_EQ(container->LastError(), KelvoNoSection);

    // One byte of b's data changed in the last part.
    parts.back()[parts.back().size() - 10] ^= 0x01;
    Install(parts);
    ASSERT_EQ(OpenContainer(container), KelvoOk);
    EXPECT_EQ(container->VerifySections("a"), KelvoOk);
    EXPECT_EQ(container->VerifySections("b"), KelvoMacMismatch);
    EXPECT_EQ(container->VerifySections(nullptr), KelvoMacMismatch);
    EXPECT_EQ(container->LastError(), KelvoMacMismatch);
}

TEST_F(ContainerTest, CustomCallbacksOpenAndCloseEveryPart) {
    // 2000 bytes in 700-byte parts make at least three parts, and each one must pass through
    // OpenUnchecked and CloseUnchecked.
    Install(Build({Section("data", Sample(2000, 110))}, 700));
    const KelvoFileSpec fileSpec = UncheckedSpec();
    {
        Ref<Kelvotainer> container;
        ASSERT_EQ(OpenContainer(container, &fileSpec), KelvoOk);
        Ref<KelvoStream> stream;
        ASSERT_EQ(container->OpenSection("data", stream.typed()), KelvoOk);
        EXPECT_EQ(ReadAll(stream.get()), Sample(2000, 110));
    }
    EXPECT_GE(opens_, 3);
}

}  // namespace
}  // namespace kelvo
