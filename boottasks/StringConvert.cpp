#include "StringConvert.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <stdexcept>

namespace veltrin {

std::wstring LocaleToWide(const std::string& text) {
    std::wstring wide;
    wide.reserve(text.size());
    std::mbstate_t state{};
    size_t pos = 0;
    while (pos < text.size()) {
        wchar_t ch = 0;
        const size_t used = std::mbrtowc(&ch, text.data() + pos, text.size() - pos, &state);
        if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)) {
            throw std::runtime_error("String cannot be widened");
        }
        wide.push_back(ch);
        // An embedded zero byte converts to a zero character and reports a length of 0.
        pos += used == 0 ? 1 : used;
    }
    return wide;
}

std::string WideToLocale(const std::wstring& text) {
    std::string narrow;
    narrow.reserve(text.size());
    std::mbstate_t state{};
    char buffer[MB_LEN_MAX];
    for (wchar_t ch : text) {
        const size_t used = std::wcrtomb(buffer, ch, &state);
        if (used == static_cast<size_t>(-1)) throw std::runtime_error("String cannot be narrowed");
        narrow.append(buffer, used);
    }
    return narrow;
}

bool HasEmbeddedNul(const std::wstring& text) { return text.find(L'\0') != std::wstring::npos; }

std::wstring IntToText(int value) {
    // Built by hand: the wide printf family of the MinGW runtime follows other rules than the
    // native build's, and this must give the same text everywhere.
    const bool negative = value < 0;
    // Widened before negation, so INT_MIN has a positive counterpart.
    long long magnitude = value;
    if (negative) magnitude = -magnitude;
    std::wstring digits;
    do {
        digits.insert(digits.begin(), static_cast<wchar_t>(L'0' + magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) digits.insert(digits.begin(), L'-');
    return digits;
}

void FormatAndThrow(const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (written < 0) message[0] = '\0';
    throw std::runtime_error(message);
}

}  // namespace veltrin
