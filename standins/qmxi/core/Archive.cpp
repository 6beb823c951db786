#include "Archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <malloc.h>  // _msize on Windows, malloc_usable_size elsewhere

namespace qmxi {
namespace {

// The decoders' memory on this thread; their allocations come here (see below). Counted by the
// size the C library gives each block, which free() can find again without a record of its own.
thread_local uint64_t t_decoderBytes = 0;
// Allocations refused for the ceiling, so far: a failure after one is the ceiling's doing.
thread_local uint64_t t_decoderRefusals = 0;

size_t BlockBytes(void* block) {
#ifdef _WIN32
    return _msize(block);
#else
    return malloc_usable_size(block);
#endif
}

// Whether `more` bytes fit under the ceiling; a refusal is counted. libarchive ends the whole
// process where it cannot grow a string (a name) or finds errno at ENOMEM after a failed name
// conversion, so a small block (a name, a header) is refused only past twice the ceiling, and a
// refusal leaves errno alone: large blocks (dictionaries, windows, read-ahead copies of what a
// header declares) are what the ceiling is for, and their failures are reported cleanly.
bool DecoderMayTake(size_t more) {
    constexpr size_t kSmallBlock = 1u << 20;
    const uint64_t ceiling = more <= kSmallBlock ? 2 * kDecoderMemoryBytes : kDecoderMemoryBytes;
    if (more <= ceiling - std::min(t_decoderBytes, ceiling)) return true;
    ++t_decoderRefusals;
    return false;
}

// A block the C library allocated for the decoders themselves (a name copied by strdup) is not
// counted when taken; its release never takes the count below zero.
// Adds a block the decoders were given to their count; answers it.
void* Counted(void* block) {
    if (block != nullptr) t_decoderBytes += BlockBytes(block);
    return block;
}

void DecoderReleased(size_t bytes) { t_decoderBytes -= std::min<uint64_t>(bytes, t_decoderBytes); }

constexpr size_t kBlockBytes = 64 * 1024;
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
    if (at0("PK\3\4", 4) || at0("PK\5\6", 4)) types |= kArchiveZip;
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

struct ArchiveReader::State {
    State(ByteReader& r, const std::string& name, uint32_t t)
        : reader(r), objectName(name), types(t), block(kBlockBytes) {}
    ~State() {
        if (archive != nullptr) archive_read_free(archive);
    }

    Code Open(bool contentOnly);
    // Called as a call into libarchive starts: a failure that follows a refusal of memory is
    // reported as such.
    void Begin() { refusalsBefore = t_decoderRefusals; }
    // `opened`: false while no format has taken the object (libarchive then has no format to ask
    // about encryption, and asking it crashes).
    Code Failure(bool encryptedEntry, bool opened = true) const;

    static la_ssize_t ReadBlock(struct archive*, void* self, const void** buffer);
    static la_int64_t Seek(struct archive*, void* self, la_int64_t offset, int whence);
    static la_int64_t Skip(struct archive*, void* self, la_int64_t request);

    ByteReader& reader;
    std::string objectName;
    uint32_t types;
    std::vector<uint8_t> block;
    uint64_t position = 0;
    bool sourceFailed = false;
    struct archive* archive = nullptr;
    struct archive_entry* entry = nullptr;
    bool opened = false;
    bool contentOnly = false;  // reopened to read a compressed file's content as it is
    bool broken = false;
    uint32_t entries = 0;
    uint64_t unpacked = 0;  // bytes delivered from every member so far
    uint64_t refusalsBefore = 0;
};

la_ssize_t ArchiveReader::State::ReadBlock(struct archive* a, void* self, const void** buffer) {
    State& s = *static_cast<State*>(self);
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
    if (archive != nullptr) archive_read_free(archive);
    position = 0;
    contentOnly = content;
    archive = archive_read_new();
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
        if (step.support(a) != ARCHIVE_OK) return kFormatNotSupported;
    }
    if (archive_read_set_read_callback(a, ReadBlock) != ARCHIVE_OK ||
        archive_read_set_seek_callback(a, Seek) != ARCHIVE_OK ||
        archive_read_set_skip_callback(a, Skip) != ARCHIVE_OK ||
        archive_read_set_callback_data(a, this) != ARCHIVE_OK) {
        return kOutOfMemory;
    }
    if (archive_read_open1(a) != ARCHIVE_OK) return Failure(false, false);
    return kOk;
}

// libarchive reports failures as text; its wording is the only thing that tells an unsupported
// method or an encryption from damage.
Code ArchiveReader::State::Failure(bool encryptedEntry, bool opened) const {
    if (sourceFailed) return kScanFailed;
    if (t_decoderRefusals != refusalsBefore || archive_errno(archive) == ENOMEM)
        return kOutOfMemory;
    const char* text = archive_error_string(archive);  // may be null
    const std::string error = text != nullptr ? text : "";
    if (encryptedEntry || (opened && archive_read_has_encrypted_entries(archive) > 0) ||
        error.find("ncrypt") != std::string::npos || error.find("assphrase") != std::string::npos) {
        return kPasswordProtected;
    }
    if (error.find("nsupported") != std::string::npos ||
        error.find("not supported") != std::string::npos) {
        return kFormatNotSupported;
    }
    return kCorrupt;
}

ArchiveReader::ArchiveReader(ByteReader& reader, const std::string& objectName, uint32_t types)
    : state_(std::make_unique<State>(reader, objectName, types)) {}

ArchiveReader::~ArchiveReader() = default;

bool ArchiveReader::Broken() const { return state_->broken; }

uint32_t ArchiveReader::EntriesRead() const { return state_->entries; }

Code ArchiveReader::Next(ArchiveMember& member, bool& atEnd) {
    State& s = *state_;
    atEnd = false;
    if (s.broken) return kCorrupt;
    s.Begin();
    if (!s.opened) {
        s.opened = true;
        if (Code code = s.Open(false); code != kOk) {
            s.broken = true;
            return code;
        }
    }
    int status = archive_read_next_header(s.archive, &s.entry);
    // A compressed file whose content passes for an empty archive (a tar reader takes leading
    // zero blocks for its end) is read again as plain content, so nothing hides behind zeros.
    if (status == ARCHIVE_EOF && s.entries == 0 && !s.contentOnly &&
        archive_filter_count(s.archive) >= 2) {
        if (Code code = s.Open(true); code != kOk) {
            s.broken = true;
            return code;
        }
        status = archive_read_next_header(s.archive, &s.entry);
    }
    if (status == ARCHIVE_EOF) {
        atEnd = true;
        return kOk;
    }
    if (status < ARCHIVE_WARN) {
        s.broken = true;
        return s.Failure(false);
    }
    const bool raw = archive_format(s.archive) == ARCHIVE_FORMAT_RAW;
    // The raw reader takes anything: without a compression under it, the object only looked
    // like an archive.
    if (raw && archive_filter_count(s.archive) < 2) {
        s.broken = true;
        return kCorrupt;
    }
    ++s.entries;
    member = ArchiveMember();
    // libarchive ends the process when a name's conversion fails with errno left at ENOMEM.
    errno = 0;
    const char* name = archive_entry_pathname_utf8(s.entry);
    errno = 0;
    if (name == nullptr) name = archive_entry_pathname(s.entry);
    member.name = ReportableName(name != nullptr ? name : "");
    // The raw reader calls the content "data" unless the compression recorded a name.
    if (raw && member.name == "data") member.name = ContentName(s.objectName);
    const auto type = archive_entry_filetype(s.entry);
    errno = 0;
    member.regular = (type == AE_IFREG || type == 0) && archive_entry_hardlink(s.entry) == nullptr;
    member.encrypted = archive_entry_is_data_encrypted(s.entry) > 0;
    member.sizeKnown = archive_entry_size_is_set(s.entry) != 0;
    member.size =
        member.sizeKnown ? uint64_t(std::max<la_int64_t>(archive_entry_size(s.entry), 0)) : 0;
    return kOk;
}

Code ArchiveReader::ReadMember(const ArchiveMember& member, const ArchiveLimits& limits,
                               uint64_t& budget,
                               const std::function<bool(const uint8_t*, size_t)>& sink) {
    State& s = *state_;
    if (s.broken || s.entry == nullptr) return kCorrupt;
    if (member.encrypted) return kPasswordProtected;
    s.Begin();
    // The ratio is the whole archive's: libarchive does not tell what one member takes in it.
    const uint64_t allowed = limits.bombRatio * std::max<uint64_t>(s.reader.Size(), 1);
    auto overRatio = [&](uint64_t unpacked) {
        return unpacked >= limits.bombMinBytes && unpacked > allowed;
    };
    if (member.sizeKnown && (member.size > budget || overRatio(s.unpacked + member.size))) {
        return kZipBomb;
    }

    std::vector<uint8_t> chunk(kBlockBytes);
    uint64_t delivered = 0;
    for (;;) {
        const la_ssize_t got = archive_read_data(s.archive, chunk.data(), chunk.size());
        if (got == 0) break;
        if (got < 0) {
            s.broken = got == ARCHIVE_FATAL;
            return s.Failure(member.encrypted);
        }
        const uint64_t length = uint64_t(got);
        // More than the member declared: the header lies, possibly to slip past the limits.
        if (member.sizeKnown && delivered + length > member.size) return kCorrupt;
        if (length > budget || overRatio(s.unpacked + length)) return kZipBomb;
        budget -= length;
        s.unpacked += length;
        delivered += length;
        if (!sink(chunk.data(), size_t(length))) return kAborted;
    }
    if (member.sizeKnown && delivered != member.size) return kCorrupt;
    return kOk;
}

}  // namespace qmxi

// The build renames malloc, calloc, realloc and free in the static libarchive, bzip2 and liblzma
// to these, so that every byte a decoder takes is counted against kDecoderMemoryBytes. The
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
    void* moved = std::realloc(block, bytes);
    if (moved != nullptr) {
        qmxi::DecoderReleased(before);
        qmxi::Counted(moved);
    } else if (bytes == 0) {
        qmxi::DecoderReleased(before);  // released, as free() would
    }
    return moved;
}

void qmxi_archive_free(void* block) {
    if (block == nullptr) return;
    qmxi::DecoderReleased(qmxi::BlockBytes(block));
    std::free(block);
}

}  // extern "C"
