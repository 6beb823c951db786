// A 64-bit Feistel block cipher with an 8-byte key (kva_*) and a MAC built on it (kvmaa_*).
// The container reader checks its table of contents and sections with the MAC; the CBC steps
// are exported for outside users. Every state lives in caller memory; nothing allocates.
#pragma once

#include <cstdint>

#include "ContainerExport.h"

// Cipher state, 48 bytes in this order.
struct KvaState {
    uint8_t chain[8];        // chaining value of the CBC steps
    uint8_t block[8];        // the block kva_crypt transforms in place: L = bytes 0-3, R = 4-7
    uint8_t schedule[4][8];  // rows A to D; byte r of each row is a round key of round r
};
static_assert(sizeof(KvaState) == 48, "the cipher state is 48 bytes");

// MAC state, 49 bytes: bytes absorbed into the current block (0 to 7), then the cipher state.
struct KvmaaState {
    uint8_t position;
    KvaState cipher;
};
static_assert(sizeof(KvmaaState) == 49, "the MAC state is 49 bytes");

enum KvaDirection { KvaEncrypt = 0, KvaDecrypt = 1 };

extern "C" {
CONTAINER_API void WINAPI kva_setk(KvaState* state, const uint8_t* key);
CONTAINER_API int WINAPI kva_init(KvaState* state, const uint8_t* key);
CONTAINER_API int WINAPI kva_sanitise(KvaState* state);
CONTAINER_API void WINAPI kva_crypt(KvaState* state, int direction);
// One CBC step in place on 8 bytes of `data`; null data clears the chaining value.
CONTAINER_API void WINAPI kva_cbcenc(KvaState* state, uint8_t* data);
CONTAINER_API void WINAPI kva_cbcdec(KvaState* state, uint8_t* data);
CONTAINER_API int WINAPI kva_isweak(const uint8_t* key);

CONTAINER_API void WINAPI kvmaa_init(KvmaaState* mac, const uint8_t* key);
CONTAINER_API void WINAPI kvmaa_byte(KvmaaState* mac, uint8_t byte);
CONTAINER_API void WINAPI kvmaa_buffer(KvmaaState* mac, const void* data, uint32_t length);
CONTAINER_API uint32_t WINAPI kvmaa_finalise32(KvmaaState* mac);
CONTAINER_API void WINAPI kvmaa_finalise64(KvmaaState* mac, uint8_t* out);
CONTAINER_API void WINAPI kvmaa_finalise2(KvmaaState* mac, uint8_t* out);
}

// The four substitution tables, exposed for the test that proves them permutations.
extern const uint8_t kKvaSBoxes[4][256];
