// The reflected CRC-32 (polynomial 0xEDB88320) without its final complement, exported for outside
// users of control.dll.
#pragma once

#include <cstdint>

#include "ContainerExport.h"

extern "C" {
// Checksum of `length` bytes from a register of 0xFFFFFFFF; the result is the complement of the
// usual CRC-32 of the same bytes.
CONTAINER_API uint32_t WINAPI CRC32(const void* data, uint32_t length);
// Continues a checksum from `reg` over `length` more bytes.
CONTAINER_API uint32_t WINAPI CRC32_n(uint32_t reg, const void* data, uint32_t length);
// Adds one byte to the register at `reg` and answers the new register.
CONTAINER_API uint32_t WINAPI CRC32_1(uint32_t* reg, uint8_t byte);
}
