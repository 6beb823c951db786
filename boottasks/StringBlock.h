// An ordered list of non-empty wide strings and its block form: each string's UTF-16LE code units
// followed by one 0x0000 unit, and one more 0x0000 unit after the last string (an empty list is the
// single unit 0x0000). The registry values RegistryBinary and MultiString, and the records of the
// task store file, hold such blocks. Pure code: no Windows calls, so it also builds natively.
#pragma once

#include "Base64Text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace veltrin {

class StringBlock {
public:
    // owner names the list in its messages ("RegistryBinary", "MultiString").
    explicit StringBlock(const char* owner) : owner_(owner) {}

    // Appends a string. An empty string would end the block early, so it throws
    // std::runtime_error "<owner>::operator << - Cannot store an empty string".
    StringBlock& operator<<(const std::wstring& text);

    const std::vector<std::wstring>& Strings() const { return strings_; }
    void Clear() { strings_.clear(); }

    // The block form as bytes, little-endian code units.
    ByteVector Bytes() const;

    // Replaces the list by the strings of a block: each string runs to the next 0x0000 unit, the
    // first empty string ends the list, and the end of the data ends the last string. An odd last
    // byte counts as a unit whose high byte is zero.
    void AssignBytes(const std::uint8_t* data, std::size_t size);

private:
    const char* owner_;
    std::vector<std::wstring> strings_;
};

}  // namespace veltrin
