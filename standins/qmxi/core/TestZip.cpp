/*
 * Builds test inputs in memory: ZIP archives with chosen damage per member, tar archives with pax
 * records, gzip streams, a 7z sample with a patched coder, and an in-memory spill store; it also
 * reads prepared sample files from disk. BuildZip writes each member's local header and data while
 * collecting its central directory record in a second buffer. It then appends that directory and
 * the end record, taking every offset from the bytes already written. Deflate serves both BuildZip
 * and Gzip, the framing chosen through zlib's windowBits. Sizes and offsets are written as 32-bit
 * fields and counts as 16-bit fields.
 */
#include "TestZip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qmxi::testing {

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Each char becomes one byte, so UTF-8 text passes through unchanged.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

namespace {
// Little-endian, low byte first.
void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// Compresses at level 9 in a single Z_FINISH call. The output buffer is sized by deflateBound plus
// slack so that one call has room for the whole stream, then cut to total_out. Negative windowBits
// give raw deflate; MAX_WBITS + 16 adds a gzip header and trailer.
std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data, int windowBits) {
    z_stream z = {};
    deflateInit2(&z, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&z, uLong(data.size())) + 16);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
}  // namespace

std::vector<uint8_t> BuildZip(const std::vector<TestMember>& members) {
    std::vector<uint8_t> zip, directory;
    for (const TestMember& m : members) {
        // The CRC is always taken over the uncompressed data. wrongCrc flips its low bit, so a
        // reader's final CRC check fails.
        const std::vector<uint8_t> body = m.deflate ? Deflate(m.data, -MAX_WBITS) : m.data;
        uint32_t crc = uint32_t(crc32(0, m.data.data(), uInt(m.data.size())));
        if (m.wrongCrc) crc ^= 1;
        // 0xFFFF means no override: method 8 for a deflated body, 0 for a stored one.
        const uint16_t method = m.method != 0xFFFF ? m.method : (m.deflate ? 8 : 0);
        // Lets a test declare an uncompressed size that differs from the real data.
        const uint32_t size =
            m.declaredSize >= 0 ? uint32_t(m.declaredSize) : uint32_t(m.data.size());
        // Taken before the local header is written; the central record stores it as the member's
        // header offset.
        const uint32_t offset = uint32_t(zip.size());

        // Local header, 30 bytes: version 20, flags, method, zero time and date, CRC, compressed
        // size, uncompressed size, name length, and an empty extra field.
        Put32(zip, 0x04034b50);
        Put16(zip, 20);
        Put16(zip, m.extraFlags);
        Put16(zip, method);
        Put32(zip, 0);
        Put32(zip, crc);
        Put32(zip, uint32_t(body.size()));
        Put32(zip, size);
        Put16(zip, uint16_t(m.name.size()));
        Put16(zip, 0);
        zip.insert(zip.end(), m.name.begin(), m.name.end());
        zip.insert(zip.end(), body.begin(), body.end());

        // Central record, 46 bytes plus the name. It repeats the local fields after a
        // version-made-by, adds zero comment length, disk and attributes, and ends with the local
        // header offset at byte 42.
        Put32(directory, 0x02014b50);
        Put16(directory, 20);
        Put16(directory, 20);
        Put16(directory, m.extraFlags);
        Put16(directory, method);
        Put32(directory, 0);
        Put32(directory, crc);
        Put32(directory, uint32_t(body.size()));
        Put32(directory, size);
        Put16(directory, uint16_t(m.name.size()));
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        Put16(directory, 0);
        Put32(directory, 0);
        Put32(directory, offset);
        directory.insert(directory.end(), m.name.begin(), m.name.end());
    }
    // The directory follows the last member's data. The end record repeats the member count for
    // this disk and in total, and carries no comment, so it fills exactly the archive's last 22
    // bytes.
    const uint32_t directoryOffset = uint32_t(zip.size());
    zip.insert(zip.end(), directory.begin(), directory.end());
    Put32(zip, 0x06054b50);
    Put16(zip, 0);
    Put16(zip, 0);
    Put16(zip, uint16_t(members.size()));
    Put16(zip, uint16_t(members.size()));
    Put32(zip, uint32_t(directory.size()));
    Put32(zip, directoryOffset);
    Put16(zip, 0);
    return zip;
}

// Counts up from the body size plus one until the digits fit. For a 98-byte body, 99 has 2 digits
// and gives 100; 100 has 3 digits and gives 101; 101 gives 101, and the loop stops there.
std::string PaxRecord(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    // The length counts its own digits.
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

// Each entry is a 512-byte header followed by its data, zero-padded to the next 512-byte boundary.
// Two zero blocks of 512 bytes end the archive.
std::vector<uint8_t> BuildTar(const std::vector<TestTarEntry>& entries) {
    std::vector<uint8_t> tar;
    for (const TestTarEntry& e : entries) {
        uint8_t header[512] = {};
        // Copies at most width bytes and adds no terminator; the header starts zeroed.
        auto put = [&](size_t at, size_t width, const std::string& text) {
            std::memcpy(header + at, text.data(), std::min(width, text.size()));
        };
        // Writes width - 1 zero-padded octal digits, leaving the field's last byte as it was:
        // width 8 and 0644 give "0000644".
        auto octal = [&](size_t at, size_t width, uint64_t value) {
            char digits[24];
            std::snprintf(digits, sizeof(digits), "%0*llo", int(width - 1),
                          static_cast<unsigned long long>(value));
            put(at, width - 1, digits);
        };
        put(0, 100, e.name);
        octal(100, 8, 0644);
        octal(108, 8, 0);
        octal(116, 8, 0);
        octal(124, 12, e.data.size());
        octal(136, 12, 0);
        header[156] = uint8_t(e.type);
        put(157, 100, e.link);
        // Taking the length 8 keeps the embedded NUL between "ustar" and "00".
        put(257, 8,
            std::string("ustar\0"
                        "00",
                        8));
        // The checksum sums every header byte with its own 8-byte field counted as blanks, so the
        // field is filled with spaces first.
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (uint8_t b : header) sum += b;
        // Six digits go over the blanks; the field's last two bytes stay spaces.
        octal(148, 7, sum);
        tar.insert(tar.end(), header, header + 512);
        tar.insert(tar.end(), e.data.begin(), e.data.end());
        // Rounds up to a multiple of 512: 700 bytes become 1024.
        tar.resize((tar.size() + 511) / 512 * 512, 0);
    }
    tar.resize(tar.size() + 1024, 0);
    return tar;
}

// Searches for the coder's bytes from offset 32 on and overwrites the record from `offset`. The
// CRC at byte 28 is recomputed first, over the region starting at 32 plus the 64-bit value at 12,
// with the 64-bit length at 20. The CRC at byte 8 comes second, because it covers the 20 bytes
// from 12, which include byte 28.
std::vector<uint8_t> With7zCoder(std::vector<uint8_t> sample, size_t offset,
                                 const std::vector<uint8_t>& bytes) {
    const uint8_t coder[] = {0x03, 0x01, 0x01, 0x05, 0x5d};  // LZMA, 5 bytes of properties
    auto at = std::search(sample.begin() + 32, sample.end(), coder, coder + sizeof(coder));
    if (at == sample.end()) throw std::runtime_error("no LZMA coder in the 7z sample");
    std::copy(bytes.begin(), bytes.end(), at + ptrdiff_t(offset));
    // Little-endian value of `width` bytes starting at `from`.
    auto le = [&](size_t from, int width) {
        uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i) value = value << 8 | sample[from + i];
        return value;
    };
    auto put32 = [&](size_t from, uint32_t value) {
        for (int i = 0; i < 4; ++i) sample[from + i] = uint8_t(value >> (8 * i));
    };
    const size_t header = 32 + size_t(le(12, 8));
    put32(28, uint32_t(crc32(0, sample.data() + header, uInt(le(20, 8)))));
    put32(8, uint32_t(crc32(0, sample.data() + 12, 20)));
    return sample;
}

std::vector<uint8_t> Gzip(const std::vector<uint8_t>& data) {
    return Deflate(data, MAX_WBITS + 16);
}

namespace {
// Holds a spill file's bytes in a vector. Reads go through a MemoryReader over the current
// contents, and Append only grows the vector.
class MemorySpillFile : public SpillFile {
public:
    uint64_t Size() const override { return bytes_.size(); }
    bool Read(uint64_t offset, void* buffer, size_t length, size_t* got) override {
        return MemoryReader(bytes_.data(), bytes_.size()).Read(offset, buffer, length, got);
    }
    Code Append(const uint8_t* data, size_t length) override {
        bytes_.insert(bytes_.end(), data, data + length);
        return kOk;
    }

private:
    std::vector<uint8_t> bytes_;
};
}  // namespace

// Never fails, so `why` is left untouched.
std::unique_ptr<SpillFile> MemorySpillStore::Create(Code&) {
    return std::make_unique<MemorySpillFile>();
}

// The path is relative to the working directory. A missing file throws instead of giving an empty
// sample.
std::vector<uint8_t> Sample(const std::string& name) {
    std::ifstream file("../archive-samples/" + name, std::ios::binary);
    if (!file) throw std::runtime_error("missing archive sample " + name);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace qmxi::testing
