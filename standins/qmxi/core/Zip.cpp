/*
 * Reads ZIP archives through a ByteReader in a fixed order. Open finds the end record and sets the
 * entry count, the directory's bounds and the cursor. NextEntry then walks the central directory
 * from that cursor, one record per call. ReadMember finds a member's data through its local header
 * and streams it. Open must succeed first, because the other calls rely on the state it sets.
 * ReadMember checks a member against the limits before reading it, charges every delivered byte to
 * a budget that the caller carries across members, and checks the byte count and CRC at the end.
 */
#include "Zip.h"

#include <zlib.h>

#include <memory>
#include <vector>

namespace qmxi {
namespace {

constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kEndRecord = 0x06054b50;
constexpr size_t kEndRecordBytes = 22;
constexpr size_t kChunk = 64 * 1024;

// p must point to at least 2 (Le16) or 4 (Le32) readable bytes.
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Names without the UTF-8 flag are in the DOS code page; bytes above 127 are taken as Latin-1,
// so that the name stays valid UTF-8 whatever it holds.
std::string NameToUtf8(const std::vector<uint8_t>& raw, bool utf8) {
    std::string name;
    for (uint8_t c : raw) {
        // NUL bytes become '_', so no name contains a NUL.
        if (c == 0) {
            name.push_back('_');
        } else if (c < 0x80 || utf8) {
            name.push_back(char(c));
        } else {
            // Two-byte UTF-8 of the byte taken as a code point: 0xE9 gives 0xC3 0xA9.
            name.push_back(char(0xC0 | (c >> 6)));
            name.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return name;
}

}  // namespace

bool ZipArchive::LooksLikeZip(ByteReader& reader) {
    uint8_t magic[4];
    // A file shorter than 4 bytes is not taken as a ZIP.
    if (!ReadExact(reader, 0, magic, 4)) return false;
    const uint32_t m = Le32(magic);
    return m == kLocalHeader || m == kEndRecord;
}

Code ZipArchive::Open() {
    const uint64_t size = reader_.Size();
    if (size < kEndRecordBytes) return kCorrupt;
    // The end record sits in the last 22 bytes plus a comment of at most 65535.
    const uint64_t window = std::min<uint64_t>(size, kEndRecordBytes + 65535);
    std::vector<uint8_t> tail(static_cast<size_t>(window));
    if (!ReadExact(reader_, size - window, tail.data(), tail.size())) return kCorrupt;
    // Walks backwards from the last position where a 22-byte record fits, so the candidate nearest
    // the end is tried first. A candidate counts only if its comment length reaches the end of the
    // file exactly. For a 100-byte file with no comment, i starts at 78, and 78 + 22 + 0 == 100.
    for (size_t i = tail.size() - kEndRecordBytes + 1; i-- > 0;) {
        const uint8_t* e = tail.data() + i;
        if (Le32(e) != kEndRecord) continue;
        if (i + kEndRecordBytes + Le16(e + 20) != tail.size()) continue;
        const uint16_t disk = Le16(e + 4), directoryDisk = Le16(e + 6);
        const uint16_t onDisk = Le16(e + 8), total = Le16(e + 10);
        const uint32_t directorySize = Le32(e + 12), directoryOffset = Le32(e + 16);
        // These all-ones values mean the real numbers are in ZIP64 records, which this reader does
        // not read.
        if (total == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
            return kFormatNotSupported;
        }
        // A disk number other than 0, or a count on this disk that differs from the total, marks a
        // spanned archive.
        if (disk != 0 || directoryDisk != 0 || onDisk != total) return kMultiVolume;
        const uint64_t endOffset = size - window + i;
        // Summed in 64 bits, so two large 32-bit values cannot wrap; the directory must end at or
        // before the end record.
        if (uint64_t(directoryOffset) + directorySize > endOffset) return kCorrupt;
        entryCount_ = total;
        directoryOffset_ = directoryOffset;
        directoryEnd_ = uint64_t(directoryOffset) + directorySize;
        cursor_ = directoryOffset_;
        return kOk;
    }
    return kCorrupt;
}

Code ZipArchive::NextEntry(ZipEntry& entry) {
    // Calls beyond EntryCount() answer kCorrupt rather than signalling an end.
    if (entriesRead_ >= entryCount_) return kCorrupt;
    uint8_t h[46];
    // The fixed 46-byte part must lie inside the directory. Then the next record's position, after
    // the name, extra field and comment, must too.
    if (cursor_ + sizeof(h) > directoryEnd_ || !ReadExact(reader_, cursor_, h, sizeof(h)) ||
        Le32(h) != kCentralHeader) {
        return kCorrupt;
    }
    const uint16_t nameLength = Le16(h + 28), extraLength = Le16(h + 30);
    const uint16_t commentLength = Le16(h + 32);
    const uint64_t next = cursor_ + sizeof(h) + nameLength + extraLength + commentLength;
    if (next > directoryEnd_) return kCorrupt;
    std::vector<uint8_t> name(nameLength);
    if (nameLength > 0 && !ReadExact(reader_, cursor_ + sizeof(h), name.data(), nameLength)) {
        return kCorrupt;
    }
    // Reset only after every check has passed, so a failed call leaves the caller's entry
    // unchanged.
    entry = ZipEntry();
    entry.flags = Le16(h + 8);
    entry.method = Le16(h + 10);
    entry.crc = Le32(h + 16);
    entry.compressedSize = Le32(h + 20);
    entry.uncompressedSize = Le32(h + 24);
    entry.localHeaderOffset = Le32(h + 42);
    // Flag bit 0x800 selects UTF-8 for the name.
    entry.name = NameToUtf8(name, (entry.flags & 0x800) != 0);
    cursor_ = next;
    ++entriesRead_;
    return kOk;
}

Code ZipArchive::MemberDataOffset(const ZipEntry& entry, uint64_t& offset) {
    uint8_t h[30];
    if (!ReadExact(reader_, entry.localHeaderOffset, h, sizeof(h)) || Le32(h) != kLocalHeader) {
        return kCorrupt;
    }
    // Data follows the 30-byte local header plus that header's own name and extra lengths, which
    // can differ from the central record's; the data must end before the central directory.
    offset = entry.localHeaderOffset + sizeof(h) + Le16(h + 26) + Le16(h + 28);
    if (offset + entry.compressedSize > directoryOffset_) return kCorrupt;
    return kOk;
}

Code ZipArchive::ReadMember(const ZipEntry& entry, const ZipLimits& limits, uint64_t& budget,
                            const std::function<bool(const uint8_t*, size_t)>& sink) {
    // All of these checks run before any data is read. With the default limits, 16 MiB declared
    // from 10 KiB compressed exceeds 250 times and gives kZipBomb; the same 16 MiB from 100 KiB
    // does not.
    if (entry.compressedSize == 0xFFFFFFFF || entry.uncompressedSize == 0xFFFFFFFF) {
        return kFormatNotSupported;
    }
    if (entry.IsEncrypted()) return kPasswordProtected;
    if (entry.method != 0 && entry.method != 8) return kFormatNotSupported;
    if (entry.uncompressedSize >= limits.bombMinBytes &&
        entry.uncompressedSize > limits.bombRatio * std::max<uint64_t>(entry.compressedSize, 1)) {
        return kZipBomb;
    }
    uint64_t offset = 0;
    if (Code code = MemberDataOffset(entry, offset); code != kOk) return code;
    // A stored member is copied as it is, so its two sizes must agree.
    if (entry.method == 0 && entry.compressedSize != entry.uncompressedSize) return kCorrupt;

    std::vector<uint8_t> input(kChunk);
    uint64_t delivered = 0;
    uLong crc = crc32(0, nullptr, 0);
    // Every chunk passes through here in order. It may not exceed the declared size, it is charged
    // to the budget before the sink sees it, and it extends the running CRC.
    auto deliver = [&](const uint8_t* data, size_t length) -> Code {
        if (length == 0) return kOk;
        // More than the member declared: the directory lies, possibly to slip past the limits.
        if (delivered + length > entry.uncompressedSize) return kCorrupt;
        // The budget is checked before it is decreased, so it never goes below zero.
        if (length > budget) return kZipBomb;
        budget -= length;
        delivered += length;
        crc = crc32(crc, data, static_cast<uInt>(length));
        return sink(data, length) ? kOk : kAborted;
    };

    // Stored data is read in chunks of up to 64 KiB from the data offset.
    if (entry.method == 0) {
        for (uint64_t done = 0; done < entry.compressedSize;) {
            const size_t want = size_t(std::min<uint64_t>(kChunk, entry.compressedSize - done));
            if (!ReadExact(reader_, offset + done, input.data(), want)) return kCorrupt;
            if (Code code = deliver(input.data(), want); code != kOk) return code;
            done += want;
        }
    } else {
        z_stream z = {};
        // Negative window bits select raw deflate with no zlib header.
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return kOutOfMemory;
        // inflateEnd runs on every return made after a successful init.
        std::unique_ptr<z_stream, int (*)(z_stream*)> holder(&z, inflateEnd);
        std::vector<uint8_t> output(kChunk);
        uint64_t consumed = 0;
        int status = Z_OK;
        while (status != Z_STREAM_END) {
            // Input is refilled only once inflate has used all of it, and reads never go past
            // compressedSize.
            if (z.avail_in == 0) {
                const size_t want =
                    size_t(std::min<uint64_t>(kChunk, entry.compressedSize - consumed));
                if (want == 0) return kCorrupt;  // the stream wants more than the member holds
                if (!ReadExact(reader_, offset + consumed, input.data(), want)) return kCorrupt;
                consumed += want;
                z.next_in = input.data();
                z.avail_in = static_cast<uInt>(want);
            }
            // Each pass gives inflate a fresh 64 KiB output buffer and delivers whatever it wrote.
            z.next_out = output.data();
            z.avail_out = static_cast<uInt>(output.size());
            status = inflate(&z, Z_NO_FLUSH);
            if (status == Z_MEM_ERROR) return kOutOfMemory;
            // Any status other than Z_OK and Z_STREAM_END, Z_BUF_ERROR included, counts as damage.
            if (status != Z_OK && status != Z_STREAM_END) return kCorrupt;
            if (Code code = deliver(output.data(), output.size() - z.avail_out); code != kOk) {
                return code;
            }
        }
    }
    // Catches a stream that ends short of the declared size, or whose bytes do not match the CRC.
    // By then the sink has already received the bytes.
    if (delivered != entry.uncompressedSize || crc != entry.crc) return kCorrupt;
    return kOk;
}

}  // namespace qmxi
