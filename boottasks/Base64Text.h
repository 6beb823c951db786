// Base64 as the task store writes it: the standard alphabet with "=" padding, 76 characters per
// line with CR LF after each full line. Wide texts are encoded as their UTF-16 code units, low byte
// first. Pure code: no Windows calls, so it also builds natively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace veltrin {

using ByteVector = std::vector<std::uint8_t>;

// The UTF-16 code units of a text as bytes, low byte first (each wchar_t is one code unit).
ByteVector TextToUtf16Bytes(const std::wstring& text);
// Bytes taken in pairs, low byte first, as UTF-16 code units; an odd last byte is dropped.
std::wstring Utf16BytesToText(const std::uint8_t* data, std::size_t size);

// Base64 of the bytes. Complete three-byte groups are written 19 to a line (76 characters), each
// full line followed by CR LF; a shorter last run of groups follows without a line break, then the
// final group padded with "=" when the byte count is not a multiple of three.
std::string EncodeBase64(const std::uint8_t* data, std::size_t size);
// Decodes four alphabet characters at a time, skipping every other character (line breaks,
// padding, spaces); a last partial group of two or three characters gives one or two bytes.
ByteVector DecodeBase64(const std::string& text);

// Base64 of a text's UTF-16 bytes, as wide characters. False (output unchanged) when a step fails.
bool EncodeBase64Text(const std::wstring& text, std::wstring& encoded);
// The reverse; false (output unchanged) when the text cannot be narrowed.
bool DecodeBase64Text(const std::wstring& encoded, std::wstring& text);

}  // namespace veltrin
