// Text helpers of the boot task library: narrow/wide conversion in the C runtime's current
// locale, decimal text of integers, and the formatted standard exception its errors are thrown as.
// Pure code: no Windows calls, so it also builds natively.
#pragma once

#include <string>

namespace veltrin {

// Multibyte to wide in the current locale (the default "C" locale maps each byte to the character
// of the same value). Throws std::runtime_error "String cannot be widened".
std::wstring LocaleToWide(const std::string& text);

// Wide to multibyte in the current locale. Throws std::runtime_error "String cannot be narrowed"
// for a character without a narrow form.
std::string WideToLocale(const std::wstring& text);

// True when the text holds U+0000 before its end. A Windows call takes such a text only up to
// that character, so a task naming one would act on another name than it shows.
bool HasEmbeddedNul(const std::wstring& text);

// Decimal digits, a leading minus sign for negative values: -1 gives "-1".
std::wstring IntToText(int value);

// Formats with printf rules into a message of at most 1023 characters (longer output is cut) and
// throws it as std::runtime_error.
[[noreturn]] void FormatAndThrow(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace veltrin
