// Builds small ZIP archives in memory for the tests and the fuzz seeds: members stored or
// deflated, with the damage a test wants (flags, lying sizes, a wrong CRC).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qmxi::testing {

struct TestMember {
    std::string name;
    std::vector<uint8_t> data;
    bool deflate = true;
    uint16_t extraFlags = 0;       // e.g. 1: encrypted
    uint16_t method = 0xFFFF;      // overrides the method written, when not 0xFFFF
    int64_t declaredSize = -1;     // overrides the uncompressed size written, when >= 0
    bool wrongCrc = false;
};

std::vector<uint8_t> BuildZip(const std::vector<TestMember>& members);
std::vector<uint8_t> Bytes(const std::string& text);

// The standard anti-virus test file.
extern const char kEicar[];

}  // namespace qmxi::testing
