// Archives for the tests and the fuzz target: small ZIP archives built in memory, members stored
// or deflated, with the damage a test wants (flags, lying sizes, a wrong CRC); gzip streams; and
// the samples of every archive type that the build makes with Debian's tools.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Scanner.h"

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

// A tar entry: type '0' a file, '1' a hard link to `link` (with a body when `data` has one),
// 'x' a pax extended header whose records (PaxRecord) are the data.
struct TestTarEntry {
    std::string name;
    char type = '0';
    std::string link;
    std::vector<uint8_t> data;
};
std::vector<uint8_t> BuildTar(const std::vector<TestTarEntry>& entries);
std::string PaxRecord(const std::string& key, const std::string& value);

// `sample`, a 7z with plain headers and one LZMA coder (the sample "plain-headers.7z"), with
// `bytes` written over its coder record from `offset` on (0: the 3-byte method id, 5: the 4-byte
// dictionary size) and the headers' checksums made right again.
std::vector<uint8_t> With7zCoder(std::vector<uint8_t> sample, size_t offset,
                                 const std::vector<uint8_t>& bytes);
// A gzip stream of `data`, without a name in its header.
std::vector<uint8_t> Gzip(const std::vector<uint8_t>& data);
// A sample archive made at build time (folder "archive-samples" beside the tests' "bin").
std::vector<uint8_t> Sample(const std::string& name);
std::vector<uint8_t> Bytes(const std::string& text);

// Temporary files in memory, for the scans of the tests and the fuzz target.
class MemorySpillStore : public SpillStore {
public:
    std::unique_ptr<SpillFile> Create(Code& why) override;
};

// The standard anti-virus test file.
extern const char kEicar[];

}  // namespace qmxi::testing
