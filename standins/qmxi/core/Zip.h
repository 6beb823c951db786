// Walking the members of a ZIP archive through a ByteReader: the end record, the central
// directory one entry at a time, and each member's data, stored or inflated, delivered in chunks.
// Every size and offset read from the archive is checked against the archive before it is used.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ByteReader.h"
#include "QmxiCodes.h"

namespace qmxi {

struct ZipEntry {
    std::string name;  // UTF-8
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint64_t localHeaderOffset = 0;

    bool IsFolder() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
    bool IsEncrypted() const { return (flags & 1) != 0; }
};

// Limits that stop an archive built to exhaust the scanner.
struct ZipLimits {
    uint64_t bombMinBytes = 16ull << 20;  // a member declaring at least this much ...
    uint64_t bombRatio = 250;             // ... at more than this ratio is a zip bomb
    uint64_t maxTotalBytes = 2ull << 30;  // inflated bytes per scanned object, nesting included
    uint32_t maxEntries = 65535;
};

class ZipArchive {
public:
    explicit ZipArchive(ByteReader& reader) : reader_(reader) {}

    // Cheap test of the first bytes: a local header or an empty archive's end record.
    static bool LooksLikeZip(ByteReader& reader);

    // Finds the end record. kOk; kFormatNotSupported (not a ZIP we read: ZIP64); kMultiVolume;
    // kCorrupt.
    Code Open();
    uint32_t EntryCount() const { return entryCount_; }
    // Reads the next central directory entry; kOk, or kCorrupt when it is damaged.
    Code NextEntry(ZipEntry& entry);

    // Delivers the member's uncompressed bytes to `sink` in chunks; a sink answering false stops
    // the delivery with kAborted. Checks the CRC at the end. `budget` is decreased by the bytes
    // delivered; running out of it answers kZipBomb.
    Code ReadMember(const ZipEntry& entry, const ZipLimits& limits, uint64_t& budget,
                    const std::function<bool(const uint8_t*, size_t)>& sink);

private:
    Code MemberDataOffset(const ZipEntry& entry, uint64_t& offset);

    ByteReader& reader_;
    uint32_t entryCount_ = 0;
    uint32_t entriesRead_ = 0;
    uint64_t directoryOffset_ = 0;
    uint64_t directoryEnd_ = 0;
    uint64_t cursor_ = 0;
};

}  // namespace qmxi
