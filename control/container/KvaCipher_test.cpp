/*
 * Checks the cipher and its MAC from the outside, through the exported calls and the public state
 * layout. It covers the substitution tables, the order of the key schedule, block round trips, CBC
 * chaining, wiping of the state, and how the MAC absorbs and finalises bytes. Most expected cipher
 * outputs are not written out but come from kva_crypt through the Encrypt helper. The MAC tests
 * therefore pin down how the MAC uses the cipher: when a block is encrypted, how often, and which
 * bytes come back. Only the table entries and the schedule order are fixed constants.
 */
#include "KvaCipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <vector>

namespace {

using Block = std::array<uint8_t, 8>;

const uint8_t kKey[8] = {0x13, 0x57, 0x9B, 0xDF, 0x02, 0x46, 0x8A, 0xCE};

// Runs one block through a freshly initialised state, so no chaining value or earlier block
// carries over between calls; `in` is taken by value and returned holding the transformed block.
Block Encrypt(const uint8_t* key, Block in, int direction = KvaEncrypt) {
    KvaState s;
    kva_init(&s, key);
    std::memcpy(s.block, in.data(), 8);
    kva_crypt(&s, direction);
    std::memcpy(in.data(), s.block, 8);
    return in;
}

// The entries every table must carry; the rest are this implementation's own.
struct KnownEntries {
    // The first 32 entries of the table, compared against bytes 0 to 31.
    std::array<uint8_t, 32> first;
    // The last 16 entries, compared against bytes 240 to 255.
    std::array<uint8_t, 16> last;
};
// One entry per table in the order of kKvaSBoxes; the middle 208 entries of each table (256 - 32 -
// 16) are not pinned here.
const KnownEntries kKnown[4] = {
    {{0x38, 0x4B, 0xA6, 0x87, 0x19, 0x73, 0x68, 0x51, 0x3E, 0xC7, 0xAD,
      0x1B, 0xC2, 0x25, 0x45, 0x94, 0xE2, 0x6A, 0xF5, 0xBE, 0x09, 0x83,
      0x97, 0x84, 0x95, 0x91, 0x3D, 0xAA, 0x79, 0xF4, 0x8F, 0x9A},
     {0xC8, 0xE1, 0x44, 0x3C, 0xB6, 0x0D, 0xCB, 0x4F, 0x11, 0x07, 0x14, 0x8A, 0x96, 0xBD, 0x0F,
      0x9B}},
    {{0xB2, 0xC8, 0x3E, 0xA8, 0x14, 0xD4, 0x54, 0x40, 0x79, 0xEE, 0x24,
      0xD3, 0x6F, 0x37, 0xC4, 0xE7, 0x4F, 0x42, 0x82, 0xE9, 0xC5, 0x1D,
      0x50, 0xB4, 0x25, 0x97, 0x5D, 0x0E, 0xB5, 0xA5, 0x8F, 0x5E},
     {0x27, 0x05, 0x89, 0x07, 0x9E, 0x20, 0x81, 0x3B, 0x8E, 0x46, 0xF5, 0x4A, 0x2D, 0x15, 0x04,
      0xC0}},
    {{0x31, 0x7A, 0x09, 0xC1, 0x12, 0xEC, 0xA8, 0x6B, 0x0D, 0xCD, 0x43,
      0x6E, 0x23, 0xDF, 0xF9, 0xF5, 0xF6, 0x0E, 0xF4, 0x60, 0x82, 0x77,
      0xC5, 0x59, 0xF0, 0x3C, 0xB2, 0xBC, 0x26, 0x4F, 0x11, 0xEB},
     {0x85, 0x29, 0x87, 0x33, 0x93, 0x53, 0x86, 0x39, 0xE3, 0x6A, 0x4B, 0xDB, 0xF7, 0xA0, 0x2E,
      0xDA}},
    {{0x90, 0x1A, 0xA3, 0x4F, 0x40, 0xA8, 0x1C, 0x9F, 0xC8, 0xB1, 0x9E,
      0xE3, 0x60, 0x85, 0x19, 0xE2, 0xFD, 0xD7, 0x0A, 0xC9, 0xD3, 0x86,
      0x00, 0x78, 0x06, 0x12, 0x8F, 0xBA, 0x2E, 0x53, 0x1D, 0x07},
     {0x2F, 0x35, 0x4D, 0x36, 0xE8, 0xBB, 0xAA, 0x17, 0x42, 0xC1, 0x6E, 0x3C, 0x25, 0xF3, 0xD2,
      0x94}},
};

TEST(KvaCipher, SBoxesArePermutationsCarryingTheFixedEntries) {
    for (int t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        const uint8_t* box = kKvaSBoxes[t];
        // A set keeps only distinct values, so 256 members mean every byte value appears exactly
        // once.
        EXPECT_EQ(std::set<uint8_t>(box, box + 256).size(), 256u);
        EXPECT_TRUE(std::equal(kKnown[t].first.begin(), kKnown[t].first.end(), box));
        EXPECT_TRUE(std::equal(kKnown[t].last.begin(), kKnown[t].last.end(), box + 240));
    }
}

TEST(KvaCipher, KeyScheduleSpreadsTheKeyBytesOverFourRows) {
    // With key bytes 10 to 17, each schedule byte equals 10 plus the index of the key byte it came
    // from, so the rows below read as key indices.
    const uint8_t key[8] = {10, 11, 12, 13, 14, 15, 16, 17};
    KvaState s;
    // Filling the state with 0xAA first shows which bytes kva_setk leaves untouched.
    std::memset(&s, 0xAA, sizeof s);
    kva_setk(&s, key);
    // Key byte index for each schedule position, rows A to D; for example row 0 byte 0 takes key
    // byte 5, so it must read 15.
    const uint8_t rows[4][8] = {{5, 7, 6, 0, 4, 2, 3, 1},
                                {1, 2, 3, 4, 6, 7, 5, 0},
                                {6, 1, 0, 2, 7, 5, 4, 3},
                                {4, 3, 7, 5, 1, 0, 2, 6}};
    for (int r = 0; r < 4; ++r)
        for (int i = 0; i < 8; ++i) EXPECT_EQ(s.schedule[r][i], 10 + rows[r][i]) << r << "," << i;
    // kva_setk writes the schedule only; kva_init also clears the chaining value.
    EXPECT_EQ(s.chain[0], 0xAA);
    EXPECT_EQ(s.block[0], 0xAA);
    EXPECT_EQ(kva_init(&s, key), 0);
    // Block() value-initialises to eight zero bytes, so this compares the whole chaining value
    // against zero.
    EXPECT_EQ(Block(), Block({s.chain[0], s.chain[1], s.chain[2], s.chain[3], s.chain[4],
                              s.chain[5], s.chain[6], s.chain[7]}));
}

TEST(KvaCipher, DecryptionRestoresTheBlockAndEveryKeyByteMatters) {
    const Block plain = {0, 1, 2, 3, 4, 5, 6, 7};
    const Block cipher = Encrypt(kKey, plain);
    // The block must change under encryption; a state that left it as it was would otherwise pass
    // the round trip below.
    EXPECT_NE(cipher, plain);
    EXPECT_EQ(Encrypt(kKey, cipher, KvaDecrypt), plain);
    for (int i = 0; i < 8; ++i) {
        uint8_t other[8];
        std::memcpy(other, kKey, 8);
        // Flips the lowest bit of one key byte at a time; each such key must give a different
        // ciphertext for the same plaintext.
        other[i] ^= 0x01;
        EXPECT_NE(Encrypt(other, plain), cipher) << "key byte " << i;
    }
    // Many blocks round-trip, and distinct blocks stay distinct.
    std::set<Block> seen;
    for (int n = 0; n < 256; ++n) {
        Block b;
        // Byte i of block n is n*31 + i*97 modulo 256, e.g. n = 1, i = 1 gives 128; since 31 is
        // odd, byte 0 takes all 256 values, so the plaintexts are distinct.
        for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(n * 31 + i * 97);
        const Block c = Encrypt(kKey, b);
        EXPECT_EQ(Encrypt(kKey, c, KvaDecrypt), b);
        seen.insert(c);
    }
    // 256 distinct ciphertexts from 256 distinct plaintexts shows that no two collide under this
    // key.
    EXPECT_EQ(seen.size(), 256u);
}

TEST(KvaCipher, CbcRoundTripsAndChains) {
    std::vector<uint8_t> plain(40);
    // Five blocks: the first two are equal (all 0x42), and bytes 16 to 39 hold their own indices.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i < 16 ? 0x42 : i);
    std::vector<uint8_t> data = plain;

    KvaState enc;
    kva_init(&enc, kKey);
    // A non-zero chaining value is planted so the null call that follows has something to clear.
    std::memset(enc.chain, 0x77, 8);
    kva_cbcenc(&enc, nullptr);  // null clears the chaining value
    for (size_t off = 0; off < data.size(); off += 8) kva_cbcenc(&enc, &data[off]);
    // The first block is a plain encryption (zero chaining value); the second, equal in plaintext,
    // differs because it is chained.
    Block first;
    std::copy_n(plain.begin(), 8, first.begin());
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 8, Encrypt(kKey, first).begin()));
    EXPECT_FALSE(std::equal(data.begin(), data.begin() + 8, data.begin() + 8));
    // After the last step the chaining value holds the last ciphertext block, the value the next
    // step would mix in.
    EXPECT_TRUE(std::equal(data.end() - 8, data.end(), enc.chain));

    KvaState dec;
    kva_init(&dec, kKey);
    // The decryptor gets a different planted value; both must be cleared for the round trip to
    // match.
    std::memset(dec.chain, 0x55, 8);
    kva_cbcdec(&dec, nullptr);
    // Decryption walks the same blocks in the same order, each step relying on the previous
    // ciphertext kept in the chaining value.
    for (size_t off = 0; off < data.size(); off += 8) kva_cbcdec(&dec, &data[off]);
    EXPECT_EQ(data, plain);
}

TEST(KvaCipher, SanitiseLeavesOnlyZeroBytesAndNoKeyIsWeak) {
    KvaState s;
    kva_init(&s, kKey);
    // Block and chaining bytes are made non-zero, so the check below covers every part of the
    // state, not only the schedule kva_init wrote.
    std::memset(s.block, 0x5A, 8);
    std::memset(s.chain, 0x33, 8);
    EXPECT_EQ(kva_sanitise(&s), 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&s);
    // 48 bytes is the whole KvaState, as the header's static_assert fixes.
    EXPECT_TRUE(std::all_of(bytes, bytes + 48, [](uint8_t b) { return b == 0; }));
    const uint8_t zero[8] = {};
    EXPECT_EQ(kva_isweak(zero), 0);
    EXPECT_EQ(kva_isweak(kKey), 0);
}

const uint8_t kMacKey[8] = {'9', '4', '0', '6', '2', '8', '1', '5'};

// Reads four bytes as a little-endian value, e.g. {1,0,0,0} gives 1 and {0,0,0,1} gives
// 0x01000000; finalise32 is compared against bytes 4 to 7 of the encrypted block read this way.
uint32_t Le32(const uint8_t* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

TEST(KvaMac, EmptyInputAnswersZero) {
    KvmaaState mac;
    // Filling with 0xEE shows that kvmaa_init sets the position itself rather than relying on the
    // caller.
    std::memset(&mac, 0xEE, sizeof mac);
    kvmaa_init(&mac, kMacKey);
    EXPECT_EQ(mac.position, 0);
    EXPECT_EQ(kvmaa_finalise32(&mac), 0u);
}

TEST(KvaMac, FullBlockIsEncryptedOnceAtItsEighthByte) {
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The expected value is one plain encryption of the block under the MAC key, so the MAC must
    // encrypt when the eighth byte arrives and not again when finalising.
    const Block expected = Encrypt(kMacKey, {1, 2, 3, 4, 5, 6, 7, 8});

    KvmaaState mac;
    kvmaa_init(&mac, kMacKey);
    kvmaa_buffer(&mac, data, 7);
    // Seven bytes leave the block pending.
    EXPECT_EQ(mac.position, 7);
    kvmaa_byte(&mac, data[7]);
    // The eighth byte completes the block, which sends the position back to 0.
    EXPECT_EQ(mac.position, 0);
    // finalise32 answers bytes 4 to 7 of the encrypted block, read little-endian.
    EXPECT_EQ(kvmaa_finalise32(&mac), Le32(expected.data() + 4));
    uint8_t out[8];
    kvmaa_finalise64(&mac, out);
    // finalise64 after finalise32 still gives the same block, so finalise32 did not encrypt the
    // completed block again.
    EXPECT_TRUE(std::equal(out, out + 8, expected.begin()));
}

TEST(KvaMac, PartialBlockIsEncryptedAsItStandsAndOnlyOnce) {
    // Three bytes pending: the block is encrypted with its other five bytes zero.
    const Block expected = Encrypt(kMacKey, {7, 8, 9, 0, 0, 0, 0, 0});
    KvmaaState mac;
    kvmaa_init(&mac, kMacKey);
    kvmaa_buffer(&mac, "\x07\x08\x09", 3);
    uint8_t out[8];
    kvmaa_finalise64(&mac, out);  // no encryption of a pending block
    EXPECT_EQ(Block({out[0], out[1], out[2], out[3], out[4], out[5], out[6], out[7]}),
              Block({7, 8, 9, 0, 0, 0, 0, 0}));
    // finalise32 encrypts the pending block; the second call answering the same value shows it is
    // not encrypted again.
    EXPECT_EQ(kvmaa_finalise32(&mac), Le32(expected.data() + 4));
    EXPECT_EQ(kvmaa_finalise32(&mac), Le32(expected.data() + 4));
}

TEST(KvaMac, Finalise2EncryptsThreeTimes) {
    Block expected = {5, 0, 0, 0, 0, 0, 0, 0};
    // Three successive encryptions of the zero-padded one-byte block give the expected value.
    for (int i = 0; i < 3; ++i) expected = Encrypt(kMacKey, expected);
    KvmaaState mac;
    kvmaa_init(&mac, kMacKey);
    kvmaa_byte(&mac, 5);
    uint8_t out[8];
    kvmaa_finalise2(&mac, out);
    EXPECT_TRUE(std::equal(out, out + 8, expected.begin()));
}

TEST(KvaMac, AnyChangedByteChangesTheValue) {
    std::vector<uint8_t> data(100);
    // Bytes are i*7 modulo 256 over 100 bytes: twelve full blocks and four pending bytes.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    auto macOf = [](const std::vector<uint8_t>& d) {
        KvmaaState m;
        kvmaa_init(&m, kMacKey);
        kvmaa_buffer(&m, d.data(), static_cast<uint32_t>(d.size()));
        return kvmaa_finalise32(&m);
    };
    const uint32_t base = macOf(data);
    // Flips every ninth byte (0, 9, ..., 99), so the changes land at different offsets within
    // blocks, and index 99 lands among the four pending bytes.
    for (size_t i = 0; i < data.size(); i += 9) {
        auto changed = data;
        changed[i] ^= 0x10;
        EXPECT_NE(macOf(changed), base) << i;
    }
}

}  // namespace
