// Builds the engine's data container: named sections, each optionally compressed, scrambled and
// MAC-checked, laid out over part files of a chosen size; and the bytes of the "extlist" and
// "archinfo" section formats from a readable source text. Failures throw std::runtime_error.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo {

struct SectionInput {
    std::string name;  // at most 8 bytes
    std::vector<uint8_t> data;
    bool compress = false;  // "COZL"; data that does not shrink is stored as it is
    bool scramble = false;  // "CRRX"
    bool mac = false;       // MAC of the stored data in the table of contents
    // With `compress`: `data` is already a zlib stream, stored as it is, and `uncompressedSize` is
    // declared for it.
    bool precompressed = false;
    uint32_t uncompressedSize = 0;
};

struct ContainerLayout {
    std::array<uint8_t, 16> id{};
    // The largest part file in bytes, headers included; 0 puts everything into part 1.
    uint32_t partSize = 0;
};

// The part files, part 1 first.
std::vector<std::vector<uint8_t>> WriteContainer(const std::vector<SectionInput>& sections,
                                                 const ContainerLayout& layout);

// File name of part `part` (1 to 99): base + main extension for part 1, otherwise base + part
// extension + the part number in two digits.
std::string PartFileName(const std::string& base, const std::string& mainExtension,
                         const std::string& partExtension, unsigned part);

// "extlist" from lines of the form
//   list KEY        starts a list (decimal or 0x hex key; 0 is the default list)
//   STRING          one string of the current list
// Blank lines and lines starting with '#' are skipped; strings are trimmed of surrounding blanks.
std::vector<uint8_t> BuildExtList(const std::string& source);

// "archinfo" from lines of the form
//   header V1 V2              the two header values (0 0 when absent)
//   archive OPTION            starts an archive entry with its engine option name
//   qualifier TEXT            its qualifier (optional)
//   extensions EXT ...        its extensions (optional, may repeat)
std::vector<uint8_t> BuildArchInfo(const std::string& source);

}  // namespace kelvo
