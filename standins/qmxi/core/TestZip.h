// Archives for the tests and the fuzz target: small ZIP archives built in memory, members stored
// or deflated, with the damage a test wants (flags, lying sizes, a wrong CRC); gzip streams; and
// the samples of every archive type that the build makes with Debian's tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qmxi::testing {

struct TestMember {
    std::string name;
    std::vector<uint8_t> data;
    bool deflate = true;
    uint16_t extraFlags = 0;    // e.g. 1: encrypted
    uint16_t method = 0xFFFF;   // overrides the method written, when not 0xFFFF
    int64_t declaredSize = -1;  // overrides the uncompressed size written, when >= 0
    bool wrongCrc = false;
};

std::vector<uint8_t> BuildZip(const std::vector<TestMember>& members);
// A gzip stream of `data`, without a name in its header.
std::vector<uint8_t> Gzip(const std::vector<uint8_t>& data);
// A sample archive made at build time (folder "archive-samples" beside the tests' "bin").
std::vector<uint8_t> Sample(const std::string& name);
std::vector<uint8_t> Bytes(const std::string& text);

// The standard anti-virus test file.
extern const char kEicar[];

}  // namespace qmxi::testing
