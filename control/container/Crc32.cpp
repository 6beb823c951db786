/*
 * Computes a reflected CRC-32 with polynomial 0xEDB88320 from a table built at compile time. CRC32
 * starts the register at 0xFFFFFFFF and returns it with no final inversion. CRC32_n continues from
 * a caller's register, so data can be fed in pieces.
 */
#include "Crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

extern "C" {

uint32_t WINAPI CRC32_n(uint32_t reg, const void* data, uint32_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // A length of 0 returns reg unchanged.
    for (uint32_t i = 0; i < length; ++i) reg = (reg >> 8) ^ kCrcTable[(reg ^ bytes[i]) & 0xFF];
    return reg;
}

uint32_t WINAPI CRC32(const void* data, uint32_t length) {
    return CRC32_n(0xFFFFFFFFu, data, length);
}

uint32_t WINAPI CRC32_1(uint32_t* reg, uint8_t byte) {
    *reg = (*reg >> 8) ^ kCrcTable[(*reg ^ byte) & 0xFF];
    return *reg;
}

}  // extern "C"
