/*
 * Checks the text helpers against fixed inputs: the Windows meaning of %s and %S in wide formats,
 * output far longer than any fixed buffer, UTF-8 decoding with its byte fallback, narrowing with
 * '?' replacement, and the escaping of control characters in shown names.
 */
#include "Text.h"

#include <gtest/gtest.h>

using namespace veltrin;

// The system's formats follow the Windows convention; MinGW's own wide printf does not.
TEST(FormatWide, WideAndNarrowStringConversions) {
    // One format uses both %s and %S, so a single call shows which convention the formatter
    // follows.
    EXPECT_EQ(FormatWide(L"[%s|%S]", L"wide", "narrow"), L"[wide|narrow]");
    EXPECT_EQ(FormatWide(L"%d %u 0x%x %ld", -5, 7u, 255u, 123456L), L"-5 7 0xff 123456");
    // %04x pads each value to four digits: 0x409 gives 0409 and 0x4b0 gives 04b0.
    EXPECT_EQ(FormatWide(L"%04x%04x", 0x409u, 0x4b0u), L"040904b0");
    EXPECT_EQ(FormatWide(L"plain"), L"plain");
    // An empty format measures zero characters and takes the early empty return.
    EXPECT_EQ(FormatWide(L""), L"");
}

TEST(FormatWide, LongTextIsNotCut) {
    const std::wstring big(100000, L'x');
    // The result is 100002 characters long, so the buffer must come from the measured length.
    EXPECT_EQ(FormatWide(L"<%s>", big.c_str()), L"<" + big + L">");
}

TEST(Utf8ToWideOrBytes, ValidUtf8AndByteFallback) {
    EXPECT_EQ(Utf8ToWideOrBytes(nullptr), L"");
    EXPECT_EQ(Utf8ToWideOrBytes("abc"), L"abc");
    // C3 A9 is the two-byte UTF-8 form of U+00E9.
    EXPECT_EQ(Utf8ToWideOrBytes("\xc3\xa9t\xc3\xa9"), L"\u00e9t\u00e9");
    // Not UTF-8: each byte becomes the character of the same value.
    EXPECT_EQ(Utf8ToWideOrBytes("\xe9t\xe9"), L"\u00e9t\u00e9");
}

TEST(WideToNarrow, ReplacesWhatHasNoNarrowForm) {
    EXPECT_EQ(WideToNarrow(L"abc"), "abc");
    // U+4E2D is expected to have no form in the test machine's ANSI code page, so it becomes '?'.
    EXPECT_EQ(WideToNarrow(L"a\u4e2db", CP_ACP), "a?b");
    EXPECT_EQ(WideToNarrow(L"\u00e9", CP_UTF8), "\xc3\xa9");
}

// The cases cover line breaks, tabs, terminal escape sequences, both ends of the DEL and C1 range,
// printable non-ASCII text including U+00A0, and the empty name.
TEST(ShownName, ControlCharactersAreWrittenOutAndNothingElse) {
    const struct {
        const wchar_t* name;
        const wchar_t* shown;
    } cases[] = {
        {L"C:\\dir\\a.exe", L"C:\\dir\\a.exe"},
        {L"a.zip->b\r\n2024-01-01 00:00:00\tScan completed.\n.com",
         L"a.zip->b<0x0D><0x0A>2024-01-01 00:00:00<0x09>Scan completed.<0x0A>.com"},
        {L"\x1b[2J\x1b[H.com", L"<0x1B>[2J<0x1B>[H.com"},
        {L"del\x7f c1\x9b end\x9f", L"del<0x7F> c1<0x9B> end<0x9F>"},
        {L"\u00e9t\u00e9 \u00a0 \u4e2d", L"\u00e9t\u00e9 \u00a0 \u4e2d"},
        {L"", L""},
    };
    // A failure prints the input narrowed to the ANSI code page, so the failing case can be
    // identified.
    for (const auto& c : cases) EXPECT_EQ(ShownName(c.name), c.shown) << WideToNarrow(c.name);
}
