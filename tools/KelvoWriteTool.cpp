/*
 * Parses the kelvowrite command line into a container layout and a list of sections. It reads each
 * section's input file, either raw or turned into list data by BuildExtList or BuildArchInfo, then
 * passes them to WriteContainer and writes the returned parts to numbered files. Arguments are
 * handled left to right in one pass, so sections keep the order given. Command-line mistakes are
 * thrown as UsageError and answered with code 2 and the usage text. Any other exception, such as
 * an unreadable input or an unwritable part, gives code 1. Without --id, the id is computed only
 * after every section has been read.
 */
#include "KelvoWriteTool.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "Crc32.h"
#include "KelvoWriter.h"

namespace kelvo {
namespace {

// Printed on out for --help, and on err after every UsageError.
const char kUsage[] =
    "usage: kelvowrite --out DIR/BASE [options] SECTION...\n"
    "  --out DIR/BASE        part files DIR/BASE.dat, DIR/BASE.d02, ... (base name: 8 characters "
    "at most)\n"
    "  --main-ext EXT        extension of part 1 (default .dat)\n"
    "  --part-ext EXT        extension of parts 2 to 99, before the part number (default .d)\n"
    "  --part-size BYTES     largest part file (default: everything in one part)\n"
    "  --id HEX              container id, 32 hex digits (default: derived from the contents)\n"
    "sections, in the order given; FLAGS is '-' or any of z (zlib), x (scramble), m (MAC):\n"
    "  --section NAME FLAGS FILE     the bytes of FILE\n"
    "  --extlist NAME FLAGS SOURCE   extension lists from a source text (\"list KEY\" lines, then "
    "one string a line)\n"
    "  --archinfo NAME FLAGS SOURCE  archive types from a source text (header, archive, qualifier, "
    "extensions lines)\n";

// A distinct type so RunKelvoWrite can tell a bad command line (code 2, usage shown) from a
// failure (code 1).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // Reads the whole file; an empty file gives an empty vector, not an error.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing before the check makes a failed flush of buffered bytes show in the stream state,
    // along with a failed open or write.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

void ApplyFlags(const std::string& flags, SectionInput& section) {
    // A lone dash means no flags, but a dash among other letters, as in "z-", is an unknown flag.
    // Letters may repeat; each one only sets its switch.
    if (flags == "-") return;
    for (char f : flags) {
        switch (f) {
            case 'z': section.compress = true; break;
            case 'x': section.scramble = true; break;
            case 'm': section.mac = true; break;
            default:
                throw UsageError("unknown section flag '" + std::string(1, f) + "' in \"" + flags +
                                 "\"");
        }
    }
}

// Each pair of digits becomes one byte in order, so "0aff..." starts with bytes 0x0A, 0xFF. The
// digit check runs before stoul, which on its own would accept a leading sign or space.
std::array<uint8_t, 16> ParseId(const std::string& hex) {
    std::array<uint8_t, 16> id{};
    if (hex.size() != 32) throw UsageError("--id needs 32 hex digits");
    for (size_t i = 0; i < 16; ++i) {
        const std::string pair = hex.substr(2 * i, 2);
        if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw UsageError("--id needs 32 hex digits");
        id[i] = static_cast<uint8_t>(std::stoul(pair, nullptr, 16));
    }
    return id;
}

// The same inputs give the same id, so rebuilding a container changes nothing.
std::array<uint8_t, 16> IdFromContents(const std::vector<SectionInput>& sections) {
    // Each of the four passes runs over the same names and data from its own starting register,
    // giving four CRC words that fill the 16 bytes. Only names and data enter the CRC, so changing
    // a section's flags alone leaves the id unchanged.
    const uint32_t seeds[4] = {0xFFFFFFFFu, 0x12345678u, 0x9ABCDEF0u, 0x0F1E2D3Cu};
    std::array<uint8_t, 16> id{};
    for (int w = 0; w < 4; ++w) {
        uint32_t reg = seeds[w];
        for (const SectionInput& s : sections) {
            reg = CRC32_n(reg, s.name.data(), static_cast<uint32_t>(s.name.size()));
            reg = CRC32_n(reg, s.data.data(), static_cast<uint32_t>(s.data.size()));
        }
        // Each word is stored low byte first: a register of 0x11223344 gives bytes 44 33 22 11.
        for (int b = 0; b < 4; ++b) id[4 * w + b] = static_cast<uint8_t>(reg >> (8 * b));
    }
    return id;
}

}  // namespace

int RunKelvoWrite(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    try {
        std::string base, mainExt = ".dat", partExt = ".d", idText;
        ContainerLayout layout;
        std::vector<SectionInput> sections;
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            // Takes the next count arguments and moves i past them. For --section at index 2 of
            // five arguments, 2 + 3 >= 5, so it is refused as missing values.
            auto value = [&](size_t count) {
                if (i + count >= args.size())
                    throw UsageError(a + " needs " + std::to_string(count) + " value(s)");
                std::vector<std::string> v(args.begin() + i + 1, args.begin() + i + 1 + count);
                i += count;
                return v;
            };
            if (a == "--out") {
                base = value(1)[0];
            } else if (a == "--main-ext") {
                mainExt = value(1)[0];
            } else if (a == "--part-ext") {
                partExt = value(1)[0];
            } else if (a == "--part-size") {
                const std::string text = value(1)[0];
                size_t used = 0;
                unsigned long long size = 0;
                try {
                    // Base 0 accepts decimal, 0x hex and leading-zero octal, so "0x1000" is 4096.
                    // A parse failure is swallowed and leaves used at 0. The check below turns
                    // that into a usage error, as it does trailing text ("4000k"), zero, or
                    // anything over 32 bits.
                    size = std::stoull(text, &used, 0);
                } catch (const std::exception&) {
                }
                if (used != text.size() || size == 0 || size > 0xFFFFFFFFull)
                    throw UsageError("--part-size needs a number of bytes");
                layout.partSize = static_cast<uint32_t>(size);
            } else if (a == "--id") {
                layout.id = ParseId(value(1)[0]);
                // Only marks that an id was given, so the derived id below does not replace it. A
                // later --id overrides an earlier one.
                idText = "given";
            } else if (a == "--section" || a == "--extlist" || a == "--archinfo") {
                const std::vector<std::string> v = value(3);
                SectionInput section;
                section.name = v[0];
                ApplyFlags(v[1], section);
                // Read failures are thrown from here, outside the catch below, and already carry
                // the path.
                std::vector<uint8_t> input = ReadFile(v[2]);
                try {
                    if (a == "--section") {
                        section.data = std::move(input);
                    } else {
                        const std::string source(input.begin(), input.end());
                        section.data =
                            a == "--extlist" ? BuildExtList(source) : BuildArchInfo(source);
                    }
                } catch (const std::runtime_error& e) {
                    // Whatever runtime_error building the list data throws is prefixed with the
                    // source path and reported as a failure (code 1), not a usage error.
                    throw std::runtime_error(v[2] + ": " + e.what());
                }
                sections.push_back(std::move(section));
            } else if (a == "--help" || a == "-h") {
                // Returns at once, so --help needs no --out and nothing is written. An error in an
                // argument before it still wins.
                out << kUsage;
                return 0;
            } else {
                throw UsageError("unknown argument \"" + a + "\"");
            }
        }
        if (base.empty()) throw UsageError("--out is required");
        const size_t slash = base.find_last_of("/\\");
        // Counts the characters after the last slash or backslash: "out/engine" has 6, while
        // "ninechars" has 9 and is refused.
        if (base.size() - (slash == std::string::npos ? 0 : slash + 1) > 8)
            throw UsageError("the base name of --out has more than 8 characters");
        if (idText.empty()) layout.id = IdFromContents(sections);

        // All parts are built before any file is written, so a refused layout leaves no files. A
        // failure writing part n still leaves parts 1 to n-1 on disk.
        const auto parts = WriteContainer(sections, layout);
        for (unsigned n = 1; n <= parts.size(); ++n) {
            // Part numbers start at 1, the part with the main extension.
            const std::string name = PartFileName(base, mainExt, partExt, n);
            WriteFile(name, parts[n - 1]);
            out << name << ": " << parts[n - 1].size() << " bytes\n";
        }
        return 0;
    } catch (const UsageError& e) {
        err << "kelvowrite: " << e.what() << "\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        err << "kelvowrite: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace kelvo
