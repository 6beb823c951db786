/*
 * Computes SHA-256 over data fed in pieces, holding a partial 64-byte block in the object until a
 * whole block is available. Update tops up that buffer, then passes whole blocks straight from the
 * input to Blocks. Blocks sends them either to the portable round code or, on x86 CPUs that report
 * the SHA extensions, to the SHA-instruction version; both update the same eight-word state. Final
 * pads the data, appends the bit length and writes the state out big-endian; Sha256Of runs that
 * sequence on one buffer.
 */
#include "Sha256.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace qmxi {
namespace {

// The 64 constants added one per round, read in order by both block functions; the SHA-instruction
// code loads four at a time.
const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Callers pass n from 2 to 25, never 0, for which x << 32 would be undefined.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Processes count whole 64-byte blocks at p into state; the caller has already split off any
// partial block.
void PortableBlocks(uint32_t* state, const uint8_t* p, size_t count) {
    for (; count > 0; --count, p += 64) {
        uint32_t w[64];
        // The block's 16 words are read big-endian; for example, bytes 61 62 63 80 give
        // 0x61626380.
        for (int i = 0; i < 16; ++i) {
            w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 |
                   uint32_t(p[4 * i + 2]) << 8 | uint32_t(p[4 * i + 3]);
        }
        // Each later word mixes four earlier ones, so all 64 words are ready before the rounds
        // start.
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) +
                                ((e & f) ^ (~e & g)) + kRound[i] + w[i];
            const uint32_t t2 =
                (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding the round results to the incoming state chains this block to the next.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if defined(__x86_64__) || defined(__i386__)
#define QMXI_SHA_INSTRUCTIONS 1

// Leaf 1 reports SSSE3 and SSE4.1 in ECX, and leaf 7 subleaf 0 reports SHA in EBX. All three are
// needed because CpuBlocks also uses shuffles and blends from the first two.
bool CpuHasSha() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool ssse3 = (ecx & bit_SSSE3) != 0, sse41 = (ecx & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return ssse3 && sse41 && (ebx & bit_SHA) != 0;
}

// The instructions keep the working variables as two vectors, ABEF and CDGH, and do two rounds
// per instruction; the message schedule is four vectors of four words, reused in turn.
__attribute__((target("sha,sse4.1,ssse3"))) void CpuBlocks(uint32_t* state, const uint8_t* p,
                                                            size_t count) {
    // A mask that reverses the bytes within each 32-bit lane, turning the block's big-endian words
    // into lane values.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // These shuffles and the align and blend below rearrange a..h so that, from the high lane
    // down, abef holds a, b, e, f and cdgh holds c, d, g, h.
    const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)&state[0]), 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)&state[4]), 0x1B);
    __m128i abef = _mm_alignr_epi8(dcba, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, dcba, 0xF0);
    for (; count > 0; --count, p += 64) {
        // Saved to be added back after the 64 rounds, like the portable code's final additions.
        const __m128i abefStart = abef, cdghStart = cdgh;
        __m128i w[4];
        for (int i = 0; i < 16; ++i) {
            // Group i holds words 4i to 4i+3 and overwrites group i-4, whose slot is no longer
            // needed.
            __m128i& words = w[i % 4];
            if (i < 4) {
                words = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(p + 16 * i)), byteSwap);
            } else {
                // previous is group i-1 and w[(i+2)%4] is group i-2. msg1 is applied to groups i-4
                // and i-3, alignr adds words 4i-7 to 4i-4, and msg2 with group i-1 then yields the
                // next four words.
                const __m128i& previous = w[(i + 3) % 4];
                const __m128i sum = _mm_add_epi32(_mm_sha256msg1_epu32(words, w[(i + 1) % 4]),
                                                  _mm_alignr_epi8(previous, w[(i + 2) % 4], 4));
                words = _mm_sha256msg2_epu32(sum, previous);
            }
            // Four words plus four constants feed four rounds. The first rnds2 takes the low two
            // sums; shuffling with 0x0E moves the high two down for the second.
            __m128i k = _mm_add_epi32(words, _mm_loadu_si128((const __m128i*)&kRound[4 * i]));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
            k = _mm_shuffle_epi32(k, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, k);
        }
        abef = _mm_add_epi32(abef, abefStart);
        cdgh = _mm_add_epi32(cdgh, cdghStart);
    }
    // Undoes the lane rearrangement so that state[0..3] gets a..d and state[4..7] gets e..h.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128((__m128i*)&state[0], _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128((__m128i*)&state[4], _mm_alignr_epi8(dchg, feba, 8));
}
#endif

}  // namespace

// Starts from the fixed starting state with nothing buffered; useCpu_ follows the CPU check.
Sha256::Sha256()
    : useCpu_(CpuHasShaInstructions()),
      state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

Sha256 Sha256::Portable() {
    Sha256 hash;
    hash.useCpu_ = false;
    return hash;
}

// The CPU is queried once, on first use, and the result is reused by every later hash.
bool Sha256::CpuHasShaInstructions() {
#ifdef QMXI_SHA_INSTRUCTIONS
    static const bool has = CpuHasSha();
    return has;
#else
    return false;
#endif
}

void Sha256::Blocks(const uint8_t* data, size_t count) {
    // Returning on zero blocks lets Update call this with a tail shorter than a block.
    if (count == 0) return;
#ifdef QMXI_SHA_INSTRUCTIONS
    if (useCpu_) return CpuBlocks(state_, data, count);
#endif
    PortableBlocks(state_, data, count);
}

void Sha256::Update(const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    totalBytes_ += length;
    // A partly filled buffer is topped up first. For example, with 60 bytes buffered and 10 given,
    // 4 complete a block, which is hashed, and the other 6 go on below.
    if (buffered_ > 0) {
        const size_t take = length < 64 - buffered_ ? length : 64 - buffered_;
        std::memcpy(buffer_ + buffered_, p, take);
        buffered_ += take;
        p += take;
        length -= take;
        // Input too short to fill the buffer waits there for the next call.
        if (buffered_ < 64) return;
        Blocks(buffer_, 1);
        buffered_ = 0;
    }
    // Whole blocks are hashed straight from the input without copying; the rest, fewer than 64
    // bytes, is buffered.
    Blocks(p, length / 64);
    p += length / 64 * 64;
    length %= 64;
    std::memcpy(buffer_, p, length);
    buffered_ = length;
}

Sha256Digest Sha256::Final() {
    // Taken before padding, since the padding Updates raise totalBytes_ too.
    const uint64_t bits = totalBytes_ * 8;
    const uint8_t pad = 0x80;
    Update(&pad, 1);
    const uint8_t zero = 0;
    while (buffered_ != 56) Update(&zero, 1);
    uint8_t length[8];
    for (int i = 0; i < 8; ++i) length[i] = uint8_t(bits >> (56 - 8 * i));
    // The big-endian length brings the buffer to 64 bytes and so hashes the last block. The object
    // is left padded, so another digest needs a new Sha256.
    Update(length, 8);
    Sha256Digest digest;
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = uint8_t(state_[i] >> 24);
        digest[4 * i + 1] = uint8_t(state_[i] >> 16);
        digest[4 * i + 2] = uint8_t(state_[i] >> 8);
        digest[4 * i + 3] = uint8_t(state_[i]);
    }
    return digest;
}

Sha256Digest Sha256Of(const void* data, size_t length) {
    Sha256 hash;
    hash.Update(data, length);
    return hash.Final();
}

}  // namespace qmxi
