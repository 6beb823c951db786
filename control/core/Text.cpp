/*
 * Wraps the C runtime DLL's wide printf family and the Win32 code-page converters. FormatWideV
 * measures first and then fills a buffer, and FormatWide is its variadic front. Utf8ToWideOrBytes
 * and WideToNarrow fall back to a substitute result where the conversion fails. ShownName escapes
 * control characters through FormatWide.
 */
#include "Text.h"

#include <vector>

// The C runtime DLL's own formatting functions, declared here so that no header can route them to
// MinGW's C99 implementation.
extern "C" {
__declspec(dllimport) int __cdecl _vscwprintf(const wchar_t* format, va_list args);
__declspec(dllimport) int __cdecl _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format,
                                              va_list args);
}

namespace veltrin {

std::wstring FormatWideV(const wchar_t* format, va_list args) {
    if (format == nullptr) return std::wstring();
    va_list measure;
    // Each pass gets its own copy because a va_list consumed by one vprintf call cannot be reused
    // by the next; the caller's args stays untouched for its own va_end.
    va_copy(measure, args);
    const int length = _vscwprintf(format, measure);
    va_end(measure);
    // A negative length means a bad format and zero means empty output; both give an empty string.
    if (length <= 0) return std::wstring();
    // One extra element leaves room for the terminator, e.g. a length of 5 makes a 6-element
    // buffer.
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    va_list fill;
    va_copy(fill, args);
    const int written = _vsnwprintf(&text[0], text.size(), format, fill);
    va_end(fill);
    // Trims the terminator slot, since written counts characters without it, e.g. 5 trims the
    // 6-element buffer to 5; a failed write leaves the string empty.
    text.resize(written < 0 ? 0 : static_cast<size_t>(written));
    return text;
}

std::wstring FormatWide(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring text = FormatWideV(format, args);
    va_end(args);
    return text;
}

std::wstring Utf8ToWideOrBytes(const char* text) {
    if (text == nullptr || *text == '\0') return std::wstring();
    const int inLength = static_cast<int>(strlen(text));
    // The first call only measures; MB_ERR_INVALID_CHARS makes it return 0 on any invalid
    // sequence, and that selects the byte fallback below.
    const int outLength =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, inLength, nullptr, 0);
    if (outLength > 0) {
        std::wstring wide(static_cast<size_t>(outLength), L'\0');
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, inLength, &wide[0], outLength);
        return wide;
    }
    std::wstring bytes;
    bytes.reserve(static_cast<size_t>(inLength));
    // Going through unsigned char keeps bytes 0x80-0xFF from sign-extending, so byte 0xE9 becomes
    // U+00E9.
    for (const char* p = text; *p != '\0'; ++p) bytes.push_back(static_cast<unsigned char>(*p));
    return bytes;
}

std::wstring ShownName(const std::wstring& name) {
    std::wstring shown;
    shown.reserve(name.size());
    for (const wchar_t c : name) {
        // C0 (below 0x20), DEL (0x7F) and C1 (0x80-0x9F) are escaped, e.g. a tab becomes <0x09>.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            shown += FormatWide(L"<0x%02X>", unsigned(c));
        } else {
            shown.push_back(c);
        }
    }
    return shown;
}

std::string WideToNarrow(const std::wstring& text, UINT codePage) {
    if (text.empty()) return std::string();
    const int inLength = static_cast<int>(text.size());
    const int outLength =
        WideCharToMultiByte(codePage, 0, text.data(), inLength, nullptr, 0, nullptr, nullptr);
    // When the measuring call fails, the result is one '?' per input character instead of an empty
    // string.
    if (outLength <= 0) return std::string(text.size(), '?');
    std::string narrow(static_cast<size_t>(outLength), '\0');
    WideCharToMultiByte(codePage, 0, text.data(), inLength, &narrow[0], outLength, nullptr,
                        nullptr);
    return narrow;
}

}  // namespace veltrin
