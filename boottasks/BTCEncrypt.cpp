/*
 * Encrypt and Decrypt both run the same byte-wise XOR with the class key through one shared
 * helper, so each undoes the other, and both always return 0.
 */
#include "BTCEncrypt.h"

namespace veltrin {

namespace {
void XorWithKey(const ByteVector& input, ByteVector& output) {
    // Clearing first means a reused output buffer never keeps bytes from an earlier call.
    output.clear();
    output.reserve(input.size());
    for (std::uint8_t byte : input) output.push_back(byte ^ BTCXOREncrypt::kKey);
}
}  // namespace

int BTCXOREncrypt::Decrypt(const ByteVector& input, ByteVector& output) {
    XorWithKey(input, output);
    return 0;
}

int BTCXOREncrypt::Encrypt(const ByteVector& input, ByteVector& output) {
    XorWithKey(input, output);
    return 0;
}

}  // namespace veltrin
