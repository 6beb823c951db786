// SHA-256 (FIPS 180-4), fed in pieces; the engine's whole-object hash signatures use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qmxi {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    void Update(const void* data, size_t length);
    Sha256Digest Final();

private:
    void Block(const uint8_t* block);

    uint32_t state_[8];
    uint8_t buffer_[64];
    size_t buffered_ = 0;
    uint64_t totalBytes_ = 0;
};

Sha256Digest Sha256Of(const void* data, size_t length);

}  // namespace qmxi
