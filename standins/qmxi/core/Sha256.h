// SHA-256 (FIPS 180-4), fed in pieces; the engine's whole-object hash signatures use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qmxi {

using Sha256Digest = std::array<uint8_t, 32>;

// Uses the CPU's SHA instructions where it has them (several times the portable code's rate,
// which matters because every object whose size a hash signature names is hashed in full).
class Sha256 {
public:
    Sha256();
    void Update(const void* data, size_t length);
    Sha256Digest Final();

    // The portable code whatever the CPU has, so that the two can be compared.
    static Sha256 Portable();
    static bool CpuHasShaInstructions();

private:
    void Blocks(const uint8_t* data, size_t count);

    bool useCpu_;
    uint32_t state_[8];
    uint8_t buffer_[64];
    size_t buffered_ = 0;
    uint64_t totalBytes_ = 0;
};

Sha256Digest Sha256Of(const void* data, size_t length);

}  // namespace qmxi
