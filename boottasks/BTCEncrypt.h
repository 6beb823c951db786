// The scramblers of the task store: no text of a stored task is readable in the file or registry.
// Pure code: no Windows calls.
#pragma once

#include "Base64Text.h"

namespace veltrin {

class BTCEncrypt {
public:
    // Each clears the output first and fills it from the input; 0 for success.
    virtual int Decrypt(const ByteVector& input, ByteVector& output) = 0;
    virtual int Encrypt(const ByteVector& input, ByteVector& output) = 0;
    virtual ~BTCEncrypt() = default;
};

// Every byte XOR 0x5D: scrambling and unscrambling are the same operation.
class BTCXOREncrypt : public BTCEncrypt {
public:
    static constexpr std::uint8_t kKey = 0x5D;
    int Decrypt(const ByteVector& input, ByteVector& output) override;
    int Encrypt(const ByteVector& input, ByteVector& output) override;
};

}  // namespace veltrin
