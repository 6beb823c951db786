/*
 * Checks the SHA-256 code against known digests, against itself when fed in pieces of differing
 * sizes, and, where the CPU has SHA instructions, the instruction path against the portable one.
 * Digests are compared as lower-case hex strings built by Hex.
 */
#include "Sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Two lower-case hex digits per byte, high nibble first, giving 64 characters for a digest.
std::string Hex(const qmxi::Sha256Digest& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

TEST(Sha256, KnownDigests) {
    // Inputs of 0, 3, 56 and 1,000,000 bytes. At 56, the 0x80 pad already passes 56 buffered
    // bytes, so the padding needs a second block.
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hex(qmxi::Sha256Of(c.input.data(), c.input.size())), c.digest)
            << c.input.size() << " bytes";
    }
}

TEST(Sha256, PiecesGiveTheSameDigestAsOneCall) {
    std::string data;
    for (int i = 0; i < 1000; ++i) data.push_back(char(i * 7));
    const auto whole = qmxi::Sha256Of(data.data(), data.size());
    // Piece sizes around the 64-byte block, so the buffer is topped up, filled exactly and
    // overflowed.
    for (size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
        qmxi::Sha256 hash;
        for (size_t at = 0; at < data.size(); at += piece) {
            hash.Update(data.data() + at, std::min(piece, data.size() - at));
        }
        EXPECT_EQ(hash.Final(), whole) << "pieces of " << piece;
    }
}

// The CPU's SHA instructions against the portable code: every length around the block and padding
// boundaries, fed whole and in uneven pieces.
TEST(Sha256, CpuInstructionsGiveThePortableDigests) {
    if (!qmxi::Sha256::CpuHasShaInstructions()) GTEST_SKIP() << "this CPU has no SHA instructions";
    std::string data;
    for (int i = 0; i < 1100; ++i) data.push_back(char(i * 131 + (i >> 3)));
    // Every length from 0 to 299 crosses each block and padding boundary through four blocks, then
    // steps of 97 run up to 1100.
    for (size_t length = 0; length <= data.size(); length += length < 300 ? 1 : 97) {
        qmxi::Sha256 portable = qmxi::Sha256::Portable();
        portable.Update(data.data(), length);
        qmxi::Sha256 cpu;
        // Piece sizes run 1, 4, 13, 40, 121, 154 and on, always between 1 and 211, so pieces land
        // unevenly across block boundaries.
        for (size_t at = 0, piece = 1; at < length; at += piece, piece = piece * 3 % 211 + 1) {
            cpu.Update(data.data() + at, std::min(piece, length - at));
        }
        EXPECT_EQ(Hex(cpu.Final()), Hex(portable.Final())) << length << " bytes";
    }
}

}  // namespace
