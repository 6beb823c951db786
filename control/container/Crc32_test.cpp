/*
 * Checks CRC32 against fixed values, including empty and null input, and checks that CRC32_n and
 * CRC32_1, fed piece by piece, reach the same register as one call over all the bytes.
 */
#include "Crc32.h"

#include <gtest/gtest.h>

#include <string>

namespace {

uint32_t Crc(const std::string& s) { return CRC32(s.data(), static_cast<uint32_t>(s.size())); }

TEST(Crc32, KnownValuesAreTheComplementOfTheStandardCrc) {
    EXPECT_EQ(Crc("abc"), 0xCADBBE3Du);
    EXPECT_EQ(Crc(""), 0xFFFFFFFFu);
    EXPECT_EQ(CRC32(nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(Crc("123456789"), ~0xCBF43926u);
}

TEST(Crc32, ContinuesAcrossPiecesAndSingleBytes) {
    const std::string a = "The quick brown fox ", b = "jumps over the lazy dog";
    EXPECT_EQ(CRC32_n(Crc(a), b.data(), static_cast<uint32_t>(b.size())), Crc(a + b));

    uint32_t reg = 0xFFFFFFFFu;
    uint32_t answered = 0;
    for (char c : a + b) answered = CRC32_1(&reg, static_cast<uint8_t>(c));
    EXPECT_EQ(reg, Crc(a + b));
    // CRC32_1 answers the register it has just written through the pointer.
    EXPECT_EQ(answered, reg);
}

}  // namespace
