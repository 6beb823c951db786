/*
 * Converts wide texts to and from Base64 by way of their UTF-16 bytes. The text helpers first turn
 * each code unit into two bytes, low byte first, and then encode those bytes; decoding runs the
 * same steps in reverse. Encoding turns three bytes into four characters and inserts CR LF after
 * every 19 groups, while decoding collects six bits per alphabet character and ignores every other
 * character. The locale conversions between std::string and std::wstring may throw, and those
 * exceptions become a false return before any output is assigned.
 */
#include "Base64Text.h"

#include "StringConvert.h"

#include <stdexcept>

namespace veltrin {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 19 groups of four characters make a 76-character line.
constexpr std::size_t kGroupsPerLine = 19;

// The inverse of kAlphabet. The value -1 marks every character the decoder skips, including '=',
// spaces and line breaks.
int AlphabetValue(unsigned char ch) {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
}

}  // namespace

ByteVector TextToUtf16Bytes(const std::wstring& text) {
    ByteVector bytes;
    bytes.reserve(text.size() * 2);
    for (wchar_t ch : text) {
        const auto unit = static_cast<std::uint32_t>(ch);
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>((unit >> 8) & 0xFF));
    }
    return bytes;
}

std::wstring Utf16BytesToText(const std::uint8_t* data, std::size_t size) {
    std::wstring text;
    text.reserve(size / 2);
    // The condition i + 1 < size stops before an unpaired last byte, so a size of 5 gives two
    // units and drops data[4].
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        text.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    }
    return text;
}

std::string EncodeBase64(const std::uint8_t* data, std::size_t size) {
    std::string out;
    const std::size_t groups = size / 3;
    // Reserves room for every group, including a padded tail, plus two characters per CR LF. For
    // example, a size of 57 gives 76 characters plus one break, 78 in all.
    out.reserve((size + 2) / 3 * 4 + groups / kGroupsPerLine * 2);
    for (std::size_t g = 0; g < groups; ++g) {
        const std::uint32_t v = (data[3 * g] << 16) | (data[3 * g + 1] << 8) | data[3 * g + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
        // A break follows only a complete line of groups and never the padded tail, so 57 bytes
        // end in CR LF but 56 bytes do not.
        if ((g + 1) % kGroupsPerLine == 0) out.append("\r\n");
    }
    const std::size_t rest = size % 3;
    if (rest != 0) {
        const std::uint8_t* tail = data + groups * 3;
        // Missing bytes count as zero. For example, the single byte 0x41 gives v = 0x410000, so
        // both characters come from index 16, followed by two '='.
        const std::uint32_t v = (tail[0] << 16) | (rest == 2 ? tail[1] << 8 : 0);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

ByteVector DecodeBase64(const std::string& text) {
    ByteVector out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t accumulated = 0;
    int count = 0;
    for (unsigned char ch : text) {
        const int value = AlphabetValue(ch);
        // Skipping instead of failing means decoding never reports an error, and an '=' inside the
        // text is ignored like any other stray character.
        if (value < 0) continue;
        accumulated = (accumulated << 6) | static_cast<std::uint32_t>(value);
        // Four characters hold 24 bits, exactly three bytes, which are taken high byte first.
        if (++count == 4) {
            out.push_back(static_cast<std::uint8_t>(accumulated >> 16));
            out.push_back(static_cast<std::uint8_t>(accumulated >> 8));
            out.push_back(static_cast<std::uint8_t>(accumulated));
            accumulated = 0;
            count = 0;
        }
    }
    // A padded last group: two characters carry one byte, three carry two.
    if (count == 2) {
        // Two characters hold 12 bits: the top eight form the byte and the low four are padding. A
        // single leftover character produces nothing.
        out.push_back(static_cast<std::uint8_t>(accumulated >> 4));
    } else if (count == 3) {
        // Three characters hold 18 bits, and shifting by 10 and by 2 takes the top 16 bits as two
        // bytes, dropping the two padding bits.
        out.push_back(static_cast<std::uint8_t>(accumulated >> 10));
        out.push_back(static_cast<std::uint8_t>(accumulated >> 2));
    }
    return out;
}

bool EncodeBase64Text(const std::wstring& text, std::wstring& encoded) {
    const ByteVector bytes = TextToUtf16Bytes(text);
    try {
        // The assignment runs only after LocaleToWide returns, so a throw leaves the encoded
        // output as it was.
        encoded = LocaleToWide(EncodeBase64(bytes.data(), bytes.size()));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool DecodeBase64Text(const std::wstring& encoded, std::wstring& text) {
    std::string narrow;
    try {
        // The narrowing happens before decoding, so a text without a narrow form returns false and
        // never reaches the output.
        narrow = WideToLocale(encoded);
    } catch (const std::exception&) {
        return false;
    }
    const ByteVector bytes = DecodeBase64(narrow);
    text = Utf16BytesToText(bytes.data(), bytes.size());
    return true;
}

}  // namespace veltrin
