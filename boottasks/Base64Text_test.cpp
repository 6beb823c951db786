/*
 * Google Test checks for the Base64 text helpers and the string conversions they rely on. Round
 * trips check both directions on short texts. Other cases feed the decoder stray characters and
 * text that cannot be narrowed. A table of byte counts checks where the encoder breaks lines and
 * that decoding gives the same bytes back. The StringConvert cases check how narrowing fails and
 * how FormatAndThrow cuts long messages.
 */
#include "Base64Text.h"
#include "StringConvert.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

using namespace veltrin;

TEST(Base64Text, EncodesUtf16BytesAndDecodesBack) {
    struct Case {
        std::wstring text;
        std::wstring encoded;
    };
    const Case cases[] = {
        {L"", L""},      {L"abc", L"YQBiAGMA"},                        // 61 00 62 00 63 00
        {L"a", L"YQA="}, {L"ab", L"YQBiAA=="},  {L"\u20ac", L"rCA="},  // one unit, low byte first
    };
    for (const Case& c : cases) {
        // The sentinel value shows whether the call really overwrites the output, since every case
        // must replace it.
        std::wstring encoded = L"unchanged";
        ASSERT_TRUE(EncodeBase64Text(c.text, encoded));
        EXPECT_EQ(encoded, c.encoded);
        std::wstring decoded = L"unchanged";
        ASSERT_TRUE(DecodeBase64Text(c.encoded, decoded));
        EXPECT_EQ(decoded, c.text);
    }
}

TEST(Base64Text, DecodingSkipsCharactersOutsideTheAlphabet) {
    std::wstring decoded;
    ASSERT_TRUE(DecodeBase64Text(L"YQBi AGMA", decoded));
    EXPECT_EQ(decoded, L"abc");
    // The space, CR LF, '=', '*' and '!' all lie outside the alphabet, so the same eight alphabet
    // characters remain.
    ASSERT_TRUE(DecodeBase64Text(L"Y\r\nQ=B*iAG!MA", decoded));
    EXPECT_EQ(decoded, L"abc");
    // Three bytes decode to one unit; the odd last byte is dropped.
    ASSERT_TRUE(DecodeBase64Text(L"YQBi", decoded));
    EXPECT_EQ(decoded, L"a");
}

TEST(Base64Text, DecodingFailsWithoutANarrowFormAndLeavesTheOutput) {
    std::wstring decoded = L"kept";
    // U+4E2D has no narrow form, so WideToLocale throws and the call returns false without
    // assigning the output.
    EXPECT_FALSE(DecodeBase64Text(L"YQ\u4e2dBiAGMA", decoded));
    EXPECT_EQ(decoded, L"kept");
}

// Full lines of 19 groups end in CR LF; the rest follows on one last line.
TEST(Base64Text, LineBreaksAfterEveryFullLine) {
    struct Case {
        size_t bytes;
        std::vector<size_t> lineLengths;  // CR LF after each line but the last
        bool endsWithBreak;
    };
    const Case cases[] = {
        {56, {76}, false},  // 18 groups + 2 bytes padded: 72 + 4
        {57, {76}, true},      {58, {76, 4}, false},
        {114, {76, 76}, true}, {200, {76, 76, 76, 40}, false},  // a threat name of 100 characters
    };
    for (const Case& c : cases) {
        // The fill byte is the same in every group, so the cases differ only in length and line
        // breaks.
        const ByteVector bytes(c.bytes, 0x41);
        const std::string text = EncodeBase64(bytes.data(), bytes.size());
        size_t pos = 0;
        for (size_t i = 0; i < c.lineLengths.size(); ++i) {
            const bool last = i + 1 == c.lineLengths.size();
            const size_t end = text.find("\r\n", pos);
            // A last line without a break must run to the end of the text.
            if (last && !c.endsWithBreak) {
                EXPECT_EQ(end, std::string::npos) << c.bytes;
                EXPECT_EQ(text.size() - pos, c.lineLengths[i]) << c.bytes;
            } else {
                ASSERT_NE(end, std::string::npos) << c.bytes;
                EXPECT_EQ(end - pos, c.lineLengths[i]) << c.bytes;
                pos = end + 2;
            }
        }
        if (c.endsWithBreak) {
            // When the text ends in a break, the walk must have consumed every character.
            EXPECT_EQ(pos, text.size()) << c.bytes;
        }
        // The decoder skips the CR LF pairs, so the round trip must return the input bytes
        // unchanged.
        EXPECT_EQ(DecodeBase64(text), bytes) << c.bytes;
    }
}

TEST(StringConvert, WidenNarrowAndIntToText) {
    EXPECT_EQ(LocaleToWide("abc"), L"abc");
    // The explicit lengths keep the embedded NULs, which must pass through both conversions.
    EXPECT_EQ(LocaleToWide(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
    EXPECT_EQ(WideToLocale(L"abc"), "abc");
    EXPECT_EQ(WideToLocale(std::wstring(L"a\0b", 3)), std::string("a\0b", 3));
    EXPECT_THROW(WideToLocale(L"\u4e2d"), std::runtime_error);
    try {
        WideToLocale(L"\u4e2d");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "String cannot be narrowed");
    }
    EXPECT_EQ(IntToText(-1), L"-1");
    EXPECT_EQ(IntToText(0), L"0");
    EXPECT_EQ(IntToText(42), L"42");
    EXPECT_EQ(IntToText(INT_MAX), L"2147483647");
    // INT_MIN is included because its magnitude does not fit in an int.
    EXPECT_EQ(IntToText(INT_MIN), L"-2147483648");
}

TEST(StringConvert, FormatAndThrowCutsAt1023Characters) {
    try {
        FormatAndThrow("TaskList - Error querying registry (%d)", 5);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TaskList - Error querying registry (5)");
    }
    const std::string longText(3000, 'x');
    try {
        FormatAndThrow("%s", longText.c_str());
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        // A 3000-character argument comes back as its first 1023 characters, so the message is cut
        // short instead of the throw failing.
        EXPECT_EQ(std::string(e.what()), longText.substr(0, 1023));
    }
}
