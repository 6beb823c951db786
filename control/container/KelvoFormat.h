// The layout facts of the container format that the reader and the writer must agree on.
#pragma once

#include <cstdint>

namespace kelvo {

constexpr uint32_t kPartHeaderSize = 24;
constexpr uint32_t kSectionHeaderSize = 16;
constexpr uint32_t kMaxParts = 99;
constexpr uint32_t kMaxTocLength = 65536;
// The section scrambling key and the key of the table of contents' MAC.
constexpr uint32_t kScrambleKey = 0x6E13F8A7;
constexpr uint8_t kMacKey[8] = {'9', '4', '0', '6', '2', '8', '1', '5'};

// Four-byte tags: a part's header, the part and section lists, a section's header, and the
// section list's compression and scrambling marks.
constexpr char kPartTag[5] = "KELV";
constexpr char kPartListTag[5] = "PLIS";
constexpr char kSectionListTag[5] = "SLIS";
constexpr char kSectionTag[5] = "SECT";
constexpr char kZlibTag[5] = "COZL";
constexpr char kScrambleTag[5] = "CRRX";

}  // namespace kelvo
