/*
 * Builds and parses the string block described in StringBlock.h. operator<< admits only non-empty
 * strings, and Bytes writes each string's UTF-16LE units followed by 0x0000 and then a closing
 * 0x0000. AssignBytes walks the bytes two at a time back into strings.
 */
#include "StringBlock.h"

#include "StringConvert.h"

namespace veltrin {

StringBlock& StringBlock::operator<<(const std::wstring& text) {
    if (text.empty()) FormatAndThrow("%s::operator << - Cannot store an empty string", owner_);
    strings_.push_back(text);
    return *this;
}

ByteVector StringBlock::Bytes() const {
    ByteVector bytes;
    for (const std::wstring& text : strings_) {
        const ByteVector units = TextToUtf16Bytes(text);
        bytes.insert(bytes.end(), units.begin(), units.end());
        bytes.push_back(0);
        bytes.push_back(0);
    }
    // The closing unit: {"a"} becomes 61 00 00 00 00 00.
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

void StringBlock::AssignBytes(const std::uint8_t* data, std::size_t size) {
    strings_.clear();
    std::wstring current;
    for (std::size_t i = 0; i < size; i += 2) {
        const std::uint16_t unit =
            static_cast<std::uint16_t>(data[i] | (i + 1 < size ? data[i + 1] << 8 : 0));
        if (unit != 0) {
            current.push_back(static_cast<wchar_t>(unit));
            continue;
        }
        // An empty string, such as the closing unit, ends parsing. Any bytes after it are ignored.
        if (current.empty()) return;
        strings_.push_back(std::move(current));
        current.clear();
    }
    if (!current.empty()) strings_.push_back(std::move(current));
}

}  // namespace veltrin
