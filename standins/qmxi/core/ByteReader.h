// Random-access reading of one object (a file, a caller's stream, an archive member held in
// memory), the one way the matching core reaches the bytes it scans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qmxi {

class ByteReader {
public:
    virtual ~ByteReader() = default;
    virtual uint64_t Size() const = 0;
    // Reads up to `length` bytes at `offset`; `*got` is short only at the end of the object.
    // False when the object could not be read.
    virtual bool Read(uint64_t offset, void* buffer, size_t length, size_t* got) = 0;
    // Read for a pass front to back, into `buffer` (at least `length` bytes large). A reader
    // that has already read those bytes ahead may swap its own buffer for the caller's instead,
    // and fill the caller's old one with what comes next.
    virtual bool ReadInto(uint64_t offset, std::vector<uint8_t>& buffer, size_t length,
                          size_t* got) {
        return Read(offset, buffer.data(), length, got);
    }
};

class MemoryReader : public ByteReader {
public:
    MemoryReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
    uint64_t Size() const override { return length_; }
    bool Read(uint64_t offset, void* buffer, size_t length, size_t* got) override {
        *got = 0;
        if (offset >= length_) return true;
        const size_t available = length_ - size_t(offset);
        *got = length < available ? length : available;
        std::memcpy(buffer, data_ + offset, *got);
        return true;
    }

private:
    const uint8_t* data_;
    size_t length_;
};

// A window [start, start + length) of another reader.
class RangeReader : public ByteReader {
public:
    RangeReader(ByteReader& inner, uint64_t start, uint64_t length)
        : inner_(inner), start_(start), length_(length) {}
    uint64_t Size() const override { return length_; }
    bool Read(uint64_t offset, void* buffer, size_t length, size_t* got) override {
        *got = 0;
        if (offset >= length_) return true;
        const uint64_t available = length_ - offset;
        if (length > available) length = size_t(available);
        return inner_.Read(start_ + offset, buffer, length, got);
    }

private:
    ByteReader& inner_;
    uint64_t start_;
    uint64_t length_;
};

// Reads exactly `length` bytes or fails.
inline bool ReadExact(ByteReader& reader, uint64_t offset, void* buffer, size_t length) {
    size_t got = 0;
    return reader.Read(offset, buffer, length, &got) && got == length;
}

}  // namespace qmxi
