#include "Archive.h"

#include "ArchiveGuard.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include <malloc.h>  // _msize on Windows, malloc_usable_size elsewhere

namespace qmxi {
namespace {

// The decoders' memory on this thread; their allocations come here (see below). Counted by the
// size the C library gives each block, which free() can find again without a record of its own.
thread_local uint64_t t_decoderBytes = 0;
// Allocations refused for the ceiling, so far: a failure after one is the ceiling's doing.
thread_local uint64_t t_decoderRefusals = 0;
// The ceiling: that of the limits of the archive whose reader is calling into the decoders.
thread_local uint64_t t_decoderCeiling = kDecoderMemoryBytes;
// The blocks held by the archive whose reader is calling into the decoders (none between calls):
// what a call cut short by the fatal exit (below) left unowned is freed with the archive.
thread_local std::unordered_set<void*>* t_blocks = nullptr;

size_t BlockBytes(void* block) {
#ifdef _WIN32
    return _msize(block);
#else
    return malloc_usable_size(block);
#endif
}

// Whether `more` bytes fit under the ceiling; a refusal is counted.
bool DecoderMayTake(size_t more) {
    if (more <= t_decoderCeiling - std::min(t_decoderBytes, t_decoderCeiling)) return true;
    ++t_decoderRefusals;
    return false;
}

// Adds a block the decoders were given to their count; answers it.
void* Counted(void* block) {
    if (block == nullptr) return block;
    t_decoderBytes += BlockBytes(block);
    if (t_blocks != nullptr) {
        try {
            t_blocks->insert(block);
        } catch (...) {  // untracked: only lost if a fatal exit then leaves it unowned
        }
    }
    return block;
}

// Takes a block the decoders give back (or move) off their count.
void DecoderReleased(void* block, size_t bytes) {
    t_decoderBytes -= std::min<uint64_t>(bytes, t_decoderBytes);
    if (t_blocks != nullptr) t_blocks->erase(block);
}

using detail::Guarded;
using detail::t_fatalMessage;

constexpr size_t kBlockBytes = 64 * 1024;
// Bytes of the longest member name taken: Windows paths hold at most 32,767 characters.
constexpr size_t kLongestName = 128 * 1024;
// Types that compress or encode one stream rather than hold members.
constexpr uint32_t kCompressions =
    kArchiveGzip | kArchiveCmz | kArchiveBzip2 | kArchiveXz | kArchiveUue;

const struct {
    const char* qualifier;
    uint32_t type;
} kQualifiers[] = {
    {"zip", kArchiveZip}, {"rar", kArchiveRar},     {"gzip", kArchiveGzip}, {"cmz", kArchiveCmz},
    {"tar", kArchiveTar}, {"cab", kArchiveCab},     {"uue", kArchiveUue},   {"7z", kArchive7z},
    {"xz", kArchiveXz},   {"bzip2", kArchiveBzip2}, {"cpio", kArchiveCpio},
};

bool HasAt(const uint8_t* head, size_t length, size_t offset, const char* magic, size_t size) {
    return offset + size <= length && std::memcmp(head + offset, magic, size) == 0;
}

// A tar header: the POSIX magic, or (old tar, which has none) a checksum that adds up.
bool LooksLikeTarHeader(const uint8_t* head, size_t length) {
    if (length < 512) return false;
    if (HasAt(head, length, 257, "ustar", 5)) return true;
    if (head[0] == 0) return false;
    unsigned stored = 0;
    size_t i = 148;
    while (i < 156 && head[i] == ' ') ++i;
    if (i == 156 || head[i] < '0' || head[i] > '7') return false;
    for (; i < 156 && head[i] >= '0' && head[i] <= '7'; ++i) stored = stored * 8 + (head[i] - '0');
    unsigned sum = 0;
    for (size_t b = 0; b < 512; ++b) sum += (b >= 148 && b < 156) ? ' ' : head[b];
    return sum == stored;
}

// A "begin 644 name" or "begin-base64 644 name" line at the start of a line.
bool LooksLikeUuencoded(const uint8_t* head, size_t length) {
    for (size_t line = 0; line < length;) {
        if ((HasAt(head, length, line, "begin ", 6) && line + 6 < length && head[line + 6] >= '0' &&
             head[line + 6] <= '7') ||
            HasAt(head, length, line, "begin-base64 ", 13)) {
            return true;
        }
        const void* end = std::memchr(head + line, '\n', length - line);
        if (end == nullptr) break;
        line = size_t(static_cast<const uint8_t*>(end) - head) + 1;
    }
    return false;
}

// Archive text as valid UTF-8 (a byte that is not is taken as Latin-1). Control characters are
// kept: the caller shows them written out where names reach its output, and a member's name is
// reported as the archive holds it.
std::string ReportableName(const char* raw) {
    std::string name;
    const auto* p = reinterpret_cast<const uint8_t*>(raw);
    while (*p != 0) {
        size_t sequence = 0;
        if (*p >= 0xC2 && *p <= 0xDF)
            sequence = 2;
        else if (*p >= 0xE0 && *p <= 0xEF)
            sequence = 3;
        else if (*p >= 0xF0 && *p <= 0xF4)
            sequence = 4;
        bool valid = sequence > 0;
        for (size_t i = 1; valid && i < sequence; ++i) valid = (p[i] & 0xC0) == 0x80;
        if (valid) {
            name.append(reinterpret_cast<const char*>(p), sequence);
            p += sequence;
        } else if (*p < 0x80) {
            name.push_back(char(*p++));
        } else {
            name.push_back(char(0xC0 | (*p >> 6)));
            name.push_back(char(0x80 | (*p++ & 0x3F)));
        }
    }
    return name;
}

// The name of a compressed file's content: the file's own name without the compression's
// extension ("a.tgz" gives "a.tar").
std::string ContentName(const std::string& objectName) {
    size_t cut = objectName.find_last_of("\\/>");
    const std::string file = cut == std::string::npos ? objectName : objectName.substr(cut + 1);
    cut = file.find_last_of('.');
    if (cut == std::string::npos || cut == 0) return "data";
    std::string extension;
    for (char c : file.substr(cut + 1)) extension.push_back(char(std::tolower((unsigned char)c)));
    const std::string stem = file.substr(0, cut);
    for (const char* tarred : {"tgz", "taz", "tbz", "tbz2", "txz", "tlz"}) {
        if (extension == tarred) return stem + ".tar";
    }
    for (const char* packed : {"gz", "z", "bz2", "xz", "lzma", "lz", "uu", "uue", "b64"}) {
        if (extension == packed) return stem;
    }
    return "data";
}

}  // namespace

uint64_t DecoderMemoryInUse() { return t_decoderBytes; }

uint32_t ArchiveTypeForQualifier(const std::string& qualifier) {
    for (const auto& q : kQualifiers) {
        if (qualifier == q.qualifier) return q.type;
    }
    return 0;
}

uint32_t ArchiveTypesOf(const uint8_t* head, size_t length, uint32_t enabled) {
    auto at0 = [&](const char* magic, size_t size) { return HasAt(head, length, 0, magic, size); };
    uint32_t types = 0;
    // A local header, an empty zip's end record, or the marker that begins a spanned set.
    if (at0("PK\3\4", 4) || at0("PK\5\6", 4) || at0("PK\7\x08PK\3\4", 8)) types |= kArchiveZip;
    if (at0("Rar!\x1a\x07\x00", 7) || at0("Rar!\x1a\x07\x01\x00", 8)) types |= kArchiveRar;
    if (at0("\x1f\x8b", 2)) types |= kArchiveGzip;
    if (at0("\x1f\x9d", 2)) types |= kArchiveCmz;
    if (at0("BZh", 3) && length > 3 && head[3] >= '1' && head[3] <= '9') types |= kArchiveBzip2;
    // xz; lzip; lzma "alone" has no magic, but its usual properties byte and a dictionary of
    // at least 64 KiB start it so.
    if (at0("\xfd"
            "7zXZ\0",
            6) ||
        at0("LZIP", 4) || at0("\x5d\0\0", 3))
        types |= kArchiveXz;
    if (at0("7z\xbc\xaf\x27\x1c", 6)) types |= kArchive7z;
    if (at0("MSCF\0\0\0\0", 8)) types |= kArchiveCab;
    // Portable ASCII, new ASCII (without and with checksums), and binary in either byte order.
    if (at0("070707", 6) || at0("070701", 6) || at0("070702", 6) || at0("\xc7\x71", 2) ||
        at0("\x71\xc7", 2)) {
        types |= kArchiveCpio;
    }
    if ((enabled & kArchiveTar) && LooksLikeTarHeader(head, length)) types |= kArchiveTar;
    if ((enabled & kArchiveUue) && LooksLikeUuencoded(head, length)) types |= kArchiveUue;
    return types & enabled;
}

namespace {

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint64_t Le64(const uint8_t* p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

constexpr size_t kZipEndBytes = 22;

}  // namespace

bool FindZipEnd(const uint8_t* tail, size_t length, uint64_t tailOffset, ZipEnd& end) {
    if (length < kZipEndBytes) return false;
    for (size_t at = length - kZipEndBytes + 1; at-- > 0;) {
        if (tail[at] != 'P' || std::memcmp(tail + at, "PK\5\6", 4) != 0) continue;
        const uint16_t comment = Le16(tail + at + 20);
        if (at + kZipEndBytes + comment != length) continue;
        end.offset = tailOffset + at;
        end.disk = Le16(tail + at + 4);
        end.directoryDisk = Le16(tail + at + 6);
        end.commentBytes = comment;
        return true;
    }
    return false;
}

struct ArchiveReader::State {
    State(ByteReader& r, const std::string& name, uint32_t t, const ArchiveLimits& l, uint64_t& b,
          std::function<bool()> k)
        : reader(r),
          objectName(name),
          types(t),
          limits(l),
          budget(b),
          keepGoing(std::move(k)),
          block(kBlockBytes),
          chunk(kBlockBytes) {}
    ~State() { Close(); }

    Code Open(bool contentOnly);
    void Close();
    // Called as a call into libarchive starts: a failure that follows a refusal of memory is
    // reported as such.
    void Begin() { refusalsBefore = t_decoderRefusals; }
    template <typename Result, typename... Params, typename... Args>
    Result Call(Result failed, Result (*call)(Params...), Args... args) {
        // This archive's ceiling while the call runs, the caller's again after it: what is read
        // or written next on the thread never inherits it.
        const uint64_t outerCeiling = t_decoderCeiling;
        t_decoderCeiling = limits.decoderMemoryBytes;
        std::unordered_set<void*>* const outerBlocks = t_blocks;
        t_blocks = &blocks;
        const Result result = Guarded(fatal, failed, call, args...);
        t_blocks = outerBlocks;
        t_decoderCeiling = outerCeiling;
        return result;
    }
    // `opened`: false while no format has taken the object (libarchive then has no format to ask
    // about encryption, and asking it crashes).
    Code Failure(bool encryptedEntry, bool opened = true) const;
    // A failure met before the first entry: the archive is broken, and when the object is one
    // volume of a set, that is the reason.
    Code OpenFailure(Code code);
    bool PartOfVolumeSet() const;
    // Decodes the current member to its end, each chunk to `sink` when there is one; every byte
    // comes off the budget and counts toward the ratio.
    Code Pump(const ArchiveMember& member, const std::function<bool(const uint8_t*, size_t)>* sink);
    // Leaves what is left of the current member: decoded and counted, unless the format reaches
    // the next entry without decoding it.
    Code SkipRest();
    bool SkipsWithoutDecoding() const;

    static la_ssize_t ReadBlock(struct archive*, void* self, const void** buffer);
    static la_int64_t Seek(struct archive*, void* self, la_int64_t offset, int whence);
    static la_int64_t Skip(struct archive*, void* self, la_int64_t request);

    ByteReader& reader;
    std::string objectName;
    uint32_t types;
    const ArchiveLimits& limits;
    uint64_t& budget;
    std::function<bool()> keepGoing;
    std::vector<uint8_t> block;  // read from the object
    std::vector<uint8_t> chunk;  // decoded
    uint64_t position = 0;
    bool sourceFailed = false;
    bool stopped = false;  // keepGoing said no
    bool fatal = false;    // libarchive's fatal exit was taken
    struct archive* archive = nullptr;
    struct archive_entry* entry = nullptr;
    ArchiveMember current;
    bool memberPending = false;  // the current member has bytes not yet decoded
    bool opened = false;
    bool contentOnly = false;  // reopened to read a compressed file's content as it is
    bool broken = false;
    uint32_t entries = 0;
    uint64_t unpacked = 0;  // bytes decoded from every member so far
    uint64_t refusalsBefore = 0;
    std::unordered_set<void*> blocks;  // the decoders' blocks taken in this archive's calls
};

la_ssize_t ArchiveReader::State::ReadBlock(struct archive* a, void* self, const void** buffer) {
    State& s = *static_cast<State*>(self);
    if (!s.keepGoing()) {
        s.stopped = true;
        archive_set_error(a, ECANCELED, "the scan was stopped");
        return ARCHIVE_FATAL;
    }
    size_t got = 0;
    if (!s.reader.Read(s.position, s.block.data(), s.block.size(), &got)) {
        s.sourceFailed = true;
        archive_set_error(a, EIO, "the object could not be read");
        return ARCHIVE_FATAL;
    }
    s.position += got;
    *buffer = s.block.data();
    return la_ssize_t(got);
}

la_int64_t ArchiveReader::State::Seek(struct archive*, void* self, la_int64_t offset, int whence) {
    State& s = *static_cast<State*>(self);
    const int64_t size = int64_t(s.reader.Size());
    const int64_t base = whence == SEEK_CUR ? int64_t(s.position) : whence == SEEK_END ? size : 0;
    if ((offset < 0 && -offset > base) || (offset > 0 && offset > size - base))
        return ARCHIVE_FATAL;
    s.position = uint64_t(base + offset);
    return la_int64_t(s.position);
}

la_int64_t ArchiveReader::State::Skip(struct archive*, void* self, la_int64_t request) {
    State& s = *static_cast<State*>(self);
    if (request <= 0) return 0;
    const uint64_t left = s.reader.Size() > s.position ? s.reader.Size() - s.position : 0;
    const uint64_t skipped = std::min<uint64_t>(uint64_t(request), left);
    s.position += skipped;
    return la_int64_t(skipped);
}

// Only what the enabled types need: libarchive's catch-all support functions would also start
// external programs for compressions it has no library for. `content`: the compressions and the
// raw reader alone, no archive format.
Code ArchiveReader::State::Open(bool content) {
    Close();
    // The settings below are made outside guarded calls; what they take is the archive's too.
    struct Owner {
        std::unordered_set<void*>* outer = t_blocks;
        explicit Owner(std::unordered_set<void*>& blocks) { t_blocks = &blocks; }
        ~Owner() { t_blocks = outer; }
    } owner(blocks);
    position = 0;
    contentOnly = content;
    archive = Call(static_cast<struct archive*>(nullptr), archive_read_new);
    if (archive == nullptr) return kOutOfMemory;
    struct archive* a = archive;
    const struct {
        uint32_t type;
        int (*support)(struct archive*);
    } steps[] = {
        {kArchiveZip, archive_read_support_format_zip_seekable},
        {kArchiveRar, archive_read_support_format_rar},
        {kArchiveRar, archive_read_support_format_rar5},
        {kArchiveTar, archive_read_support_format_tar},
        {kArchiveCab, archive_read_support_format_cab},
        {kArchive7z, archive_read_support_format_7zip},
        {kArchiveCpio, archive_read_support_format_cpio},
        {kArchiveGzip, archive_read_support_filter_gzip},
        {kArchiveCmz, archive_read_support_filter_compress},
        {kArchiveBzip2, archive_read_support_filter_bzip2},
        {kArchiveXz, archive_read_support_filter_xz},
        {kArchiveXz, archive_read_support_filter_lzma},
        {kArchiveXz, archive_read_support_filter_lzip},
        {kArchiveUue, archive_read_support_filter_uu},
        // A compressed file that holds no archive is read as its plain content.
        {kCompressions, archive_read_support_format_raw},
    };
    for (const auto& step : steps) {
        const bool format = (step.type & kCompressions) == 0;
        if ((types & step.type) == 0 || (content && format)) continue;
        // Anything but ARCHIVE_OK means this build lacks the library and would use a program.
        if (Call(ARCHIVE_FATAL, step.support, a) != ARCHIVE_OK) {
            return fatal ? kOutOfMemory : kFormatNotSupported;
        }
    }
    // A zip member's bytes are matched whatever its stored CRC says, as a gzip stream's are (its
    // reader never checks): a wrong CRC changes nothing of what an extractor writes out.
    if ((types & kArchiveZip) != 0 && !content &&
        archive_read_set_format_option(a, "zip", "ignorecrc32", "1") != ARCHIVE_OK) {
        return kFormatNotSupported;
    }
    if (archive_read_set_read_callback(a, ReadBlock) != ARCHIVE_OK ||
        archive_read_set_seek_callback(a, Seek) != ARCHIVE_OK ||
        archive_read_set_skip_callback(a, Skip) != ARCHIVE_OK ||
        archive_read_set_callback_data(a, this) != ARCHIVE_OK) {
        return kOutOfMemory;
    }
    if (Call(ARCHIVE_FATAL, archive_read_open1, a) != ARCHIVE_OK) return Failure(false, false);
    return kOk;
}

void ArchiveReader::State::Close() {
    if (archive == nullptr) return;
    Call(ARCHIVE_FATAL, archive_read_free, archive);
    archive = nullptr;
    entry = nullptr;
    // A call cut short by the fatal exit may have left blocks that nothing owns any more: with
    // the archive gone, what its calls took and nothing gave back is freed.
    if (fatal) {
        for (void* block : blocks) {
            DecoderReleased(nullptr, BlockBytes(block));
            std::free(block);
        }
    }
    blocks.clear();
}

// libarchive reports failures as text; its wording is the only thing that tells an unsupported
// method or an encryption from damage.
Code ArchiveReader::State::Failure(bool encryptedEntry, bool opened) const {
    if (stopped) return kAborted;
    if (sourceFailed) return kScanFailed;
    if (fatal) {
        const bool memory = t_fatalMessage != nullptr && std::strstr(t_fatalMessage, "emory");
        return memory ? kOutOfMemory : kCorrupt;
    }
    if (t_decoderRefusals != refusalsBefore || archive_errno(archive) == ENOMEM)
        return kOutOfMemory;
    const char* text = archive_error_string(archive);  // may be null
    const std::string error = text != nullptr ? text : "";
    if (encryptedEntry || (opened && archive_read_has_encrypted_entries(archive) > 0) ||
        error.find("ncrypt") != std::string::npos || error.find("assphrase") != std::string::npos) {
        return kPasswordProtected;
    }
    if (error.find("nsupported") != std::string::npos ||
        error.find("not supported") != std::string::npos ||
        error.find("nknown codec") != std::string::npos) {
        return kFormatNotSupported;
    }
    return kCorrupt;
}

Code ArchiveReader::State::OpenFailure(Code code) {
    broken = true;
    return code == kCorrupt && entries == 0 && PartOfVolumeSet() ? kMultiVolume : code;
}

bool ArchiveReader::State::PartOfVolumeSet() const {
    const uint64_t size = reader.Size();
    uint8_t head[32] = {};
    if (!ReadExact(reader, 0, head, std::min<uint64_t>(size, sizeof(head)))) return false;
    std::vector<uint8_t> tail(size_t(std::min<uint64_t>(size, kZipEndSearchBytes)));
    ZipEnd end;
    const bool zipEnd = ReadExact(reader, size - tail.size(), tail.data(), tail.size()) &&
                        FindZipEnd(tail.data(), tail.size(), size - tail.size(), end);
    // The last volume of a spanned zip: its end record belongs to a set.
    if (zipEnd && (end.disk != 0 || end.directoryDisk != 0)) return true;
    // The first volume of a spanned zip begins with the set's marker.
    if (std::memcmp(head, "PK\7\x08PK\3\4", 8) == 0) return true;
    // A file cut into numbered pieces ("x.7z.001"): its first piece holds the start of the
    // archive and nothing of its end.
    std::string lower;
    for (char c : objectName) lower.push_back(char(std::tolower((unsigned char)c)));
    if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".001") != 0) return false;
    if (std::memcmp(head, "PK\3\4", 4) == 0) return !zipEnd;
    if (std::memcmp(head, "7z\xbc\xaf\x27\x1c", 6) == 0) {
        const uint64_t headerOffset = Le64(head + 12), headerSize = Le64(head + 20);
        return headerOffset > size || headerSize > size || 32 + headerOffset + headerSize > size;
    }
    return false;
}

bool ArchiveReader::State::SkipsWithoutDecoding() const {
    const int format = archive_format(archive) & ARCHIVE_FORMAT_BASE_MASK;
    // The seekable zip reader finds every entry through the central directory; a compressed
    // file's content is its only entry; an uncompressed tar or cpio is skipped by seeking.
    if (format == ARCHIVE_FORMAT_ZIP || format == ARCHIVE_FORMAT_RAW) return true;
    return (format == ARCHIVE_FORMAT_TAR || format == ARCHIVE_FORMAT_CPIO) &&
           archive_filter_count(archive) < 2;
}

Code ArchiveReader::State::Pump(const ArchiveMember& member,
                                const std::function<bool(const uint8_t*, size_t)>* sink) {
    // The ratio is the whole archive's: libarchive does not tell what one member takes in it.
    const uint64_t allowed = limits.bombRatio * std::max<uint64_t>(reader.Size(), 1);
    auto overRatio = [&](uint64_t total) {
        return total >= limits.bombMinBytes && total > allowed;
    };
    if (member.sizeKnown && (member.size > budget || overRatio(unpacked + member.size))) {
        return kZipBomb;
    }
    uint64_t decoded = 0;
    for (;;) {
        if (!keepGoing()) {
            stopped = true;
            return kAborted;
        }
        Begin();
        const la_ssize_t got =
            Call(la_ssize_t(ARCHIVE_FATAL), archive_read_data, archive, chunk.data(), chunk.size());
        if (got == 0) break;
        if (got < 0) {
            broken = fatal || got == ARCHIVE_FATAL;
            return Failure(member.encrypted);
        }
        const uint64_t length = uint64_t(got);
        // More than the member declared: the header lies, possibly to slip past the limits.
        if (member.sizeKnown && decoded + length > member.size) return kCorrupt;
        if (length > budget || overRatio(unpacked + length)) return kZipBomb;
        budget -= length;
        unpacked += length;
        decoded += length;
        if (sink != nullptr && !(*sink)(chunk.data(), size_t(length))) return kAborted;
    }
    if (member.sizeKnown && decoded != member.size) return kCorrupt;
    return kOk;
}

Code ArchiveReader::State::SkipRest() {
    if (SkipsWithoutDecoding()) return kOk;
    const Code code = Pump(current, nullptr);
    // A member that fails its own checks on the way is no reason to stop: libarchive goes on
    // from where it is, unless the stream broke.
    if (code == kOk || code == kZipBomb || code == kAborted || broken) return code;
    return kOk;
}

ArchiveReader::ArchiveReader(ByteReader& reader, const std::string& objectName, uint32_t types,
                             const ArchiveLimits& limits, uint64_t& budget,
                             std::function<bool()> keepGoing)
    : state_(std::make_unique<State>(reader, objectName, types, limits, budget,
                                     std::move(keepGoing))) {}

ArchiveReader::~ArchiveReader() = default;

bool ArchiveReader::Broken() const { return state_->broken; }

uint32_t ArchiveReader::EntriesRead() const { return state_->entries; }

struct archive_entry* ArchiveReader::Entry() const {
    return state_->entry;
}

Code ArchiveReader::WriterFor(int& format, int& filter) const {
    const State& s = *state_;
    if (s.archive == nullptr || s.entries == 0 || s.contentOnly) return kFormatNotSupported;
    // Encrypted members cannot be copied without their password (as far as the archive tells
    // so early; one met later stops the rewrite itself).
    if (archive_read_has_encrypted_entries(s.archive) > 0) return kPasswordProtected;
    format = archive_format(s.archive);
    switch (format) {
        case ARCHIVE_FORMAT_ZIP:
        case ARCHIVE_FORMAT_7ZIP:
        case ARCHIVE_FORMAT_TAR:
        case ARCHIVE_FORMAT_TAR_USTAR:
        case ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE:
        case ARCHIVE_FORMAT_TAR_PAX_RESTRICTED:
        case ARCHIVE_FORMAT_TAR_GNUTAR:
        case ARCHIVE_FORMAT_CPIO_POSIX:
        case ARCHIVE_FORMAT_CPIO_SVR4_NOCRC:
        case ARCHIVE_FORMAT_CPIO_BIN_LE: break;
        default: return kFormatNotSupported;
    }
    // One compression at most: the filter list ends with the plain "none" reader.
    const int filters = archive_filter_count(s.archive);
    if (filters > 2) return kFormatNotSupported;
    filter = filters == 2 ? archive_filter_code(s.archive, 0) : ARCHIVE_FILTER_NONE;
    const bool written = filter == ARCHIVE_FILTER_NONE || filter == ARCHIVE_FILTER_GZIP ||
                         filter == ARCHIVE_FILTER_BZIP2 || filter == ARCHIVE_FILTER_XZ;
    return written ? kOk : kFormatNotSupported;
}

bool ArchiveReader::Rewritable() const {
    int format = 0, filter = 0;
    return WriterFor(format, filter) == kOk;
}

Code ArchiveReader::Next(ArchiveMember& member, bool& atEnd) {
    State& s = *state_;
    atEnd = false;
    if (s.broken) return kCorrupt;
    if (s.memberPending) {
        s.memberPending = false;
        if (Code code = s.SkipRest(); code != kOk) {
            s.broken = true;
            return code;
        }
    }
    s.Begin();
    if (!s.opened) {
        s.opened = true;
        if (Code code = s.Open(false); code != kOk) return s.OpenFailure(code);
    }
    int status = s.Call(ARCHIVE_FATAL, archive_read_next_header, s.archive, &s.entry);
    // A compressed file whose content passes for an empty archive (a tar reader takes leading
    // zero blocks for its end) is read again as plain content, so nothing hides behind zeros.
    if (status == ARCHIVE_EOF && s.entries == 0 && !s.contentOnly &&
        archive_filter_count(s.archive) >= 2) {
        if (Code code = s.Open(true); code != kOk) return s.OpenFailure(code);
        status = s.Call(ARCHIVE_FATAL, archive_read_next_header, s.archive, &s.entry);
    }
    if (status == ARCHIVE_EOF) {
        atEnd = true;
        return kOk;
    }
    if (status < ARCHIVE_WARN) return s.OpenFailure(s.Failure(false));
    const bool raw = archive_format(s.archive) == ARCHIVE_FORMAT_RAW;
    // The raw reader takes anything: without a compression under it, the object only looked
    // like an archive.
    if (raw && archive_filter_count(s.archive) < 2) return s.OpenFailure(kCorrupt);
    ++s.entries;
    member = ArchiveMember();
    // A name longer than any a file system takes is refused before it is converted: the
    // conversion would take as much again.
    const char* rawName =
        s.Call(static_cast<const char*>(nullptr), archive_entry_pathname, s.entry);
    if (rawName != nullptr && std::strlen(rawName) > kLongestName) {
        s.broken = true;
        return kOutOfMemory;
    }
    const char* name =
        s.fatal ? nullptr
                : s.Call(static_cast<const char*>(nullptr), archive_entry_pathname_utf8, s.entry);
    if (name == nullptr) name = rawName;
    const char* link =
        s.fatal ? nullptr
                : s.Call(static_cast<const char*>(nullptr), archive_entry_hardlink, s.entry);
    if (s.fatal) {
        s.broken = true;
        return s.Failure(false);
    }
    member.name = ReportableName(name != nullptr ? name : "");
    // The raw reader calls the content "data" unless the compression recorded a name.
    if (raw && member.name == "data") member.name = ContentName(s.objectName);
    member.encrypted = archive_entry_is_data_encrypted(s.entry) > 0;
    member.sizeKnown = archive_entry_size_is_set(s.entry) != 0;
    member.size =
        member.sizeKnown ? uint64_t(std::max<la_int64_t>(archive_entry_size(s.entry), 0)) : 0;
    const auto type = archive_entry_filetype(s.entry);
    const bool plainFile = (type == AE_IFREG || type == 0) && link == nullptr;
    member.hasData = type != AE_IFDIR && (plainFile || member.size > 0);
    s.current = member;
    s.memberPending = true;
    return kOk;
}

Code ArchiveReader::ReadMember(const ArchiveMember& member,
                               const std::function<bool(const uint8_t*, size_t)>& sink) {
    State& s = *state_;
    if (s.broken || s.entry == nullptr) return kCorrupt;
    if (member.encrypted) return kPasswordProtected;
    s.memberPending = false;  // what the pump leaves after a failure, libarchive skips itself
    return s.Pump(member, &sink);
}

}  // namespace qmxi

// The build renames malloc, calloc, realloc and free in the static libarchive, bzip2 and liblzma
// to these, so that every byte a decoder takes is counted against the ceiling. The
// decoders treat a refusal as the C library's own failure: they report it and stop.
extern "C" {

void* qmxi_archive_malloc(size_t bytes) {
    if (!qmxi::DecoderMayTake(bytes)) return nullptr;
    return qmxi::Counted(std::malloc(bytes));
}

void* qmxi_archive_calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    if (!qmxi::DecoderMayTake(count * size)) return nullptr;
    return qmxi::Counted(std::calloc(count, size));
}

void* qmxi_archive_realloc(void* block, size_t bytes) {
    const size_t before = block != nullptr ? qmxi::BlockBytes(block) : 0;
    if (bytes > before && !qmxi::DecoderMayTake(bytes - before)) return nullptr;
    // Off the count before the call (the old pointer may not be used after it, not even as a
    // key), back on it when the call failed and the block stayed where it was; a size of 0
    // releases the block, as free() would.
    if (block != nullptr) qmxi::DecoderReleased(block, before);
    void* moved = std::realloc(block, bytes);
    if (moved != nullptr) {
        qmxi::Counted(moved);
    } else if (bytes != 0 && block != nullptr) {
        qmxi::Counted(block);
    }
    return moved;
}

void qmxi_archive_free(void* block) {
    if (block == nullptr) return;
    qmxi::DecoderReleased(block, qmxi::BlockBytes(block));
    std::free(block);
}

}  // extern "C"

namespace qmxi::detail {
thread_local std::jmp_buf* t_fatalReturn = nullptr;
thread_local const char* t_fatalMessage = nullptr;
}  // namespace qmxi::detail

// libarchive's own fatal exit, which ends the process.
extern "C" [[noreturn]] void __real___archive_errx(int status, const char* message);

// Where the build sends libarchive's fatal exit (see ArchiveGuard.h). Outside a guarded call (there
// is none: every call into libarchive is guarded) the exit is libarchive's own.
extern "C" [[noreturn]] void __wrap___archive_errx(int status, const char* message) {
    if (qmxi::detail::t_fatalReturn != nullptr) {
        qmxi::detail::t_fatalMessage = message;
        std::longjmp(*qmxi::detail::t_fatalReturn, 1);
    }
    __real___archive_errx(status, message);
}
