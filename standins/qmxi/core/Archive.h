// Walking the members of an archive, or the content of a compressed file, through libarchive
// over a ByteReader: only the formats and compressions the caller switches on, each member's
// bytes delivered in bounded chunks, under the limits that stop an archive built to exhaust the
// scanner. Pure code (no Win32): it builds natively for the sanitizers and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ByteReader.h"
#include "QmxiCodes.h"

struct archive_entry;

namespace qmxi {

// The archive types the engine opens, one bit each. The data's archive list switches each on
// under an engine option, by its qualifier.
enum ArchiveType : uint32_t {
    kArchiveZip = 1u << 0,
    kArchiveRar = 1u << 1,  // RAR 4 and 5
    kArchiveGzip = 1u << 2,
    kArchiveCmz = 1u << 3,  // Unix compress (.Z)
    kArchiveTar = 1u << 4,
    kArchiveCab = 1u << 5,
    kArchiveUue = 1u << 6,  // uuencoded and base64-encoded ("begin-base64") files
    kArchive7z = 1u << 7,
    kArchiveXz = 1u << 8,  // xz, lzma and lzip
    kArchiveBzip2 = 1u << 9,
    kArchiveCpio = 1u << 10,  // every cpio variant
};
constexpr uint32_t kAllArchiveTypes = (kArchiveCpio << 1) - 1;

// The type of a qualifier of the data's archive list ("zip", "rar", ...); 0 for a type this
// engine does not open (e.g. "arj").
uint32_t ArchiveTypeForQualifier(const std::string& qualifier);

// Bytes at the start of an object that ArchiveTypesOf looks at.
constexpr size_t kArchiveHeadBytes = 512;

// The types among `enabled` whose signature the object's first bytes carry (a compressed file
// counts as its compression). A cheap test made on every scanned object, so that libarchive only
// sees what claims to be an archive. 0: not an archive of an enabled type.
uint32_t ArchiveTypesOf(const uint8_t* head, size_t length, uint32_t enabled);

// Bytes at the end of an object in which a zip's end record is looked for (as far as the zip
// reader looks).
constexpr size_t kZipEndSearchBytes = 16 * 1024;

// The end-of-central-directory record of a zip.
struct ZipEnd {
    uint64_t offset = 0;         // in the object
    uint16_t disk = 0;           // the volume this record is on ...
    uint16_t directoryDisk = 0;  // ... and the one the central directory starts on
    uint16_t commentBytes = 0;
};

// The last zip end record in `tail`, the object's bytes from `tailOffset` to its end, whose
// comment ends at the end of the object: a zip that ends the object, wherever it starts (after
// a self-extracting program, for instance). False when there is none.
bool FindZipEnd(const uint8_t* tail, size_t length, uint64_t tailOffset, ZipEnd& end);

// What the decoders (libarchive, and the bzip2 and liblzma it reads through) may hold at once on
// one thread, every archive open on it counted (an archive and those nested in it). A decoder
// takes whatever sizes an archive's headers declare (a dictionary, a window, a name, a record for
// each entry of a directory); one asking for more than this answers kOutOfMemory before the
// memory is taken. Large enough for the biggest dictionaries and windows real archives use
// (64 MiB, twice for a RAR 5 window) with nested archives beside them.
constexpr uint64_t kDecoderMemoryBytes = 256ull << 20;

// Limits that stop an archive built to exhaust the scanner; they apply to every type.
struct ArchiveLimits {
    uint64_t bombMinBytes = 16ull << 20;  // an archive unpacking to at least this much ...
    uint64_t bombRatio = 250;             // ... at more than this many times its own size is a bomb
    uint64_t maxTotalBytes = 2ull << 30;  // unpacked bytes per scanned object, nesting included
    uint32_t maxEntries = 65535;          // entries of one archive, folders included
    // The decoders' ceiling on the thread while an archive under these limits is read.
    uint64_t decoderMemoryBytes = kDecoderMemoryBytes;
};

// Bytes the decoders hold on the calling thread.
uint64_t DecoderMemoryInUse();

struct ArchiveMember {
    std::string name;  // UTF-8, control characters as they stand
    // It carries bytes: a file, or any other entry with a body (a link stored with its data,
    // which extractors write out as a file). Folders and bodiless links do not.
    bool hasData = true;
    bool encrypted = false;  // its data cannot be read without a password
    bool sizeKnown = false;
    uint64_t size = 0;  // unpacked size, when the archive declares it
};

class ArchiveReader {
public:
    // `objectName` names the object (a path, or "outer->member"); a single compressed file's
    // content is named after it, without the compression's extension. `types` are the enabled
    // types (ArchiveType bits). `budget` is the scanned object's unpacked bytes left, shared with
    // the archives nested in it: every byte decoded comes off it, whether it is delivered or
    // decoded only to reach the next entry, and counts toward the archive's ratio; running out
    // of either answers kZipBomb. `keepGoing` is asked for every block read or decoded; false
    // stops the work at once with kAborted.
    ArchiveReader(ByteReader& reader, const std::string& objectName, uint32_t types,
                  const ArchiveLimits& limits, uint64_t& budget, std::function<bool()> keepGoing);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // Reads the next entry's header, after decoding what is left of the current member where
    // the format needs that to go on: kOk with `member` set, or with `atEnd` after the last
    // entry; otherwise why the archive cannot be read on (kCorrupt, kFormatNotSupported,
    // kPasswordProtected, kMultiVolume, kOutOfMemory, kZipBomb, kAborted, kScanFailed when the
    // object itself could not be read). The first call opens the archive. After a failure the
    // archive is Broken().
    [[nodiscard]] Code Next(ArchiveMember& member, bool& atEnd);

    // Delivers the current member's unpacked bytes to `sink` in chunks of at most 64 KiB; a sink
    // answering false stops the delivery with kAborted. Past the budget or the ratio it answers
    // kZipBomb before the excess is delivered. Other answers: kOk, or why the member could not
    // be read (the codes of Next); Broken() then says whether the rest of the archive can still
    // be read.
    [[nodiscard]] Code ReadMember(const ArchiveMember& member,
                                  const std::function<bool(const uint8_t*, size_t)>& sink);

    // The archive cannot be read further (after a failure of Next, or a member failure that
    // broke the archive's stream).
    bool Broken() const;

    // Entries read so far, folders included.
    uint32_t EntriesRead() const;

    // Once an entry was read: whether the archive's format and compression are ones the
    // rewrite writes again (ZIP, TAR, 7z, cpio; plain, gzip, bzip2 or xz), and which, as
    // libarchive's format and filter codes: kOk; kFormatNotSupported; kPasswordProtected for an
    // archive that says it holds encrypted members.
    bool Rewritable() const;
    Code WriterFor(int& format, int& filter) const;

    // The current entry's header as libarchive read it (valid until the next call of Next), for
    // the rewrite to write it again; null before the first entry.
    struct archive_entry* Entry() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qmxi
