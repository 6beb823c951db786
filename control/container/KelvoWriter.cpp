/*
 * Builds container part files in memory, and the byte formats of two section kinds from source
 * text. WriteContainer runs each input through Prepare: the name is checked, the data is
 * optionally deflated, the stored bytes get a MAC, and then they are optionally scrambled. It then
 * alternates TocBody and Lay until the number of parts the table of contents lists matches the
 * number the layout needs. Next it allocates zero-filled parts, stamps each part header, and
 * writes the MAC'd table of contents after part 1's header. Place then copies in every section
 * header and its data, stepping over later parts' headers. BuildExtList and BuildArchInfo read
 * lines through ForEachLine, Keyword and ParseNumber and emit little-endian records; every failure
 * throws std::runtime_error, naming the source line for text errors.
 */
#include "KelvoWriter.h"

#include <zlib.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "KelvoFormat.h"
#include "KvaCipher.h"

namespace kelvo {
namespace {

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

void Put16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
// Little-endian, low byte first; Put16 keeps only the low 16 bits, so Put32 writes its two halves
// with it, and 0x4200 becomes 00 42 00 00.
void Put32(std::vector<uint8_t>& out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}
// Byte by byte: gcc 12 warns of an overflow, wrongly, for a range inserted into an empty vector.
void PutTag(std::vector<uint8_t>& out, const char* tag4) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(tag4[i]));
}
// Overwrites two bytes in place, little-endian, for fields whose value is known only after later
// bytes have been appended.
void Set16(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

// A section ready to be placed: its stored bytes and its table-of-contents fields.
struct Prepared {
    // Zero-padded by the value-initialisation in Prepare, so a name shorter than 8 bytes is
    // followed by zeros in both the TOC entry and the section header.
    char name[8];
    // The bytes that go into the part files: compressed when that made them smaller, then
    // scrambled when asked.
    std::vector<uint8_t> stored;
    uint32_t uncompressedSize;
    bool zlib, scramble, mac;
    uint32_t macValue;
    // Offset of the section header over all parts laid end to end, counting their headers; it is
    // written into the TOC entry.
    uint32_t position = 0;  // filled by the layout
};

Prepared Prepare(const SectionInput& input) {
    Prepared p{};
    // Only names of 1 to 8 bytes fit the 8-byte name field of the TOC entry and section header.
    if (input.name.empty() || input.name.size() > 8)
        Fail("section name \"" + input.name + "\" must have 1 to 8 characters");
    std::memcpy(p.name, input.name.data(), input.name.size());
    // Larger sections are refused because the reader serves stream positions and sizes as signed
    // 32-bit values and rejects such entries.
    if (input.data.size() > INT32_MAX) Fail("section \"" + input.name + "\" is too large");
    p.uncompressedSize = static_cast<uint32_t>(input.data.size());
    p.zlib = input.compress;
    p.scramble = input.scramble;
    p.mac = input.mac;
    p.stored = input.data;
    // Precompressed data is stored untouched and only the declared size differs; that difference
    // is what makes the reader inflate it.
    if (input.compress && input.precompressed) {
        if (input.uncompressedSize > INT32_MAX) Fail("section \"" + input.name + "\" is too large");
        p.uncompressedSize = input.uncompressedSize;
    } else if (input.compress) {
        // compressBound gives the worst-case zlib output size, so compress2 cannot run out of
        // room; length comes back as the real compressed size.
        uLongf length = compressBound(static_cast<uLong>(input.data.size()));
        std::vector<uint8_t> packed(length);
        if (compress2(packed.data(), &length, input.data.data(),
                      static_cast<uLong>(input.data.size()), Z_BEST_COMPRESSION) != Z_OK)
            Fail("section \"" + input.name + "\" could not be compressed");
        // The reader inflates exactly when the sizes differ; data that does not shrink stays as it
        // is.
        if (length < input.data.size()) p.stored.assign(packed.begin(), packed.begin() + length);
    }
    // The MAC is taken before scrambling, over the compressed or raw bytes. The reader's
    // VerifySections reads those bytes back unscrambled, so both sides hash the same bytes.
    KvmaaState mac;
    kvmaa_init(&mac, kMacKey);
    kvmaa_buffer(&mac, p.stored.data(), static_cast<uint32_t>(p.stored.size()));
    p.macValue = kvmaa_finalise32(&mac);
    if (p.scramble) {
        for (size_t i = 0; i < p.stored.size(); ++i) {
            // Byte i uses the key rotated right by i mod 32 bits: byte 0 takes the key as it is,
            // byte 33 the key rotated by 1. A rotation of 0 is handled apart because shifting a
            // 32-bit value by 32 is undefined in C++.
            const uint32_t r = i % 32;
            const uint32_t rotated =
                r ? (kScrambleKey >> r) | (kScrambleKey << (32 - r)) : kScrambleKey;
            p.stored[i] ^= static_cast<uint8_t>(rotated);
        }
    }
    return p;
}

// Encodes the TOC body: a part-list chunk (tag, chunk length, part count, one size per part), then
// a section-list chunk (tag, length, count, entries). Each entry takes 36 bytes, plus 4 for a MAC
// and 4 for the uncompressed size of a compressed section. The length depends on the number of
// parts but not on their sizes, which WriteContainer's guessing loop relies on.
std::vector<uint8_t> TocBody(const std::vector<Prepared>& sections,
                             const std::vector<uint32_t>& partSizes) {
    std::vector<uint8_t> body;
    PutTag(body, kPartListTag);
    // The chunk length counts the count field plus one size per part; two parts give 12.
    Put32(body, static_cast<uint32_t>(4 + 4 * partSizes.size()));
    Put32(body, static_cast<uint32_t>(partSizes.size()));
    for (uint32_t size : partSizes) Put32(body, size);

    std::vector<uint8_t> entries;
    for (const Prepared& s : sections) {
        entries.insert(entries.end(), s.name, s.name + 8);
        Put32(entries, static_cast<uint32_t>(s.stored.size()));
        Put32(entries, s.position);
        entries.insert(entries.end(), s.zlib ? kZlibTag : "CO\0\0",
                       (s.zlib ? kZlibTag : "CO\0\0") + 4);
        entries.insert(entries.end(), s.scramble ? kScrambleTag : "CR\0\0",
                       (s.scramble ? kScrambleTag : "CR\0\0") + 4);
        // Parameter length of the scrambling, always 0; the reader refuses any other value.
        Put32(entries, 0);
        // The check tag's last byte selects MAC (1) or none (0), and the parameter length that
        // follows is 4 or 0 to match.
        entries.insert(entries.end(), s.mac ? "CH\0\x01" : "CH\0\0",
                       (s.mac ? "CH\0\x01" : "CH\0\0") + 4);
        Put32(entries, s.mac ? 4 : 0);
        if (s.mac) Put32(entries, s.macValue);
        // Only a compressed entry carries an uncompressed size; for any other entry the reader
        // uses the stored size for both.
        if (s.zlib) Put32(entries, s.uncompressedSize);
    }
    PutTag(body, kSectionListTag);
    Put32(body, static_cast<uint32_t>(4 + entries.size()));
    Put32(body, static_cast<uint32_t>(sections.size()));
    body.insert(body.end(), entries.begin(), entries.end());
    return body;
}

// Where every section goes for a given table-of-contents length: fills the section positions
// and answers the part sizes.
std::vector<uint32_t> Lay(std::vector<Prepared>& sections, uint32_t tocLength, uint32_t partSize) {
    // A part size of 0 means no bound, so everything lands in part 1.
    const uint64_t limit = partSize ? partSize : UINT64_MAX;
    // Part 1 must hold its header and the whole TOC, because the reader reads the TOC from part 1
    // alone.
    if (kPartHeaderSize + tocLength > limit)
        Fail("part size " + std::to_string(partSize) + " cannot hold the table of contents (" +
             std::to_string(kPartHeaderSize + tocLength) + " bytes)");
    // Every part must be able to fit a section header after its own header; otherwise sections
    // could never be placed.
    if (limit < kPartHeaderSize + kSectionHeaderSize)
        Fail("part size " + std::to_string(partSize) + " cannot hold a section header");

    std::vector<uint32_t> sizes;
    uint64_t before = 0;  // bytes of the parts already closed
    // Fill level of the current part; part 1 starts after its header and the TOC.
    uint64_t offset = kPartHeaderSize + tocLength;
    // Closes the current part at its fill level and starts the next one just after its header. The
    // check comes after the push, so the failure comes when a part beyond kMaxParts would be
    // opened.
    auto nextPart = [&] {
        sizes.push_back(static_cast<uint32_t>(offset));
        before += offset;
        offset = kPartHeaderSize;
        if (sizes.size() >= kMaxParts) Fail("the sections need more than 99 part files");
    };
    for (Prepared& s : sections) {
        // A section header never straddles parts: when it does not fit in the rest of this part,
        // the section starts in the next one. The reader's MakeStream relies on this.
        if (offset + kSectionHeaderSize > limit) nextPart();
        // Positions are 32-bit fields in the TOC.
        if (before + offset > UINT32_MAX) Fail("the container is larger than 4 GiB");
        s.position = static_cast<uint32_t>(before + offset);
        offset += kSectionHeaderSize;
        uint64_t remaining = s.stored.size();
        // Data may spill over any number of parts, continuing after each new part's header.
        // Example: with limit 100, offset 90 and 25 bytes, 10 bytes fill this part and 15 go after
        // the next header.
        while (remaining > 0) {
            if (offset == limit) nextPart();
            const uint64_t k = std::min<uint64_t>(remaining, limit - offset);
            offset += k;
            remaining -= k;
        }
    }
    // The last part ends at its fill level, so it may be shorter than the part size.
    sizes.push_back(static_cast<uint32_t>(offset));
    if (before + offset > UINT32_MAX) Fail("the container is larger than 4 GiB");
    return sizes;
}

// Copies `data` to the parts from global position `position` on, skipping part headers.
void Place(std::vector<std::vector<uint8_t>>& parts, uint64_t position, const uint8_t* data,
           size_t length) {
    // An empty section has no bytes to place.
    if (length == 0) return;
    // Finds the part holding the global position by subtracting whole part sizes.
    size_t part = 0;
    while (position >= parts[part].size()) position -= parts[part++].size();
    // Data that starts exactly at a part's beginning goes after that part's header.
    if (position < kPartHeaderSize) position = kPartHeaderSize;
    // Reaching a part's end continues after the next part's header, the same accounting Lay used.
    while (length > 0) {
        if (position == parts[part].size()) {
            ++part;
            position = kPartHeaderSize;
        }
        const size_t k = std::min<size_t>(length, parts[part].size() - position);
        std::memcpy(parts[part].data() + position, data, k);
        data += k;
        length -= k;
        position += k;
    }
}

// Strips spaces, tabs and carriage returns at both ends, so sources with CRLF line ends parse the
// same; an all-blank line becomes empty.
std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Visits the meaningful lines of a source text with their numbers.
template <class Visit>
void ForEachLine(const std::string& source, Visit visit) {
    std::istringstream in(source);
    std::string line;
    // Numbers count every line, skipped ones included, so errors name the line as it stands in the
    // source.
    for (unsigned number = 1; std::getline(in, line); ++number) {
        line = Trim(line);
        // Only a '#' at the start of the trimmed line makes a comment; a '#' later in a line stays
        // text.
        if (line.empty() || line[0] == '#') continue;
        visit(Trim(line), number);
    }
}

[[noreturn]] void SourceError(unsigned line, const std::string& message) {
    Fail("line " + std::to_string(line) + ": " + message);
}

uint32_t ParseNumber(const std::string& text, uint32_t max, unsigned line) {
    try {
        size_t used = 0;
        // Base 0 takes decimal, 0x hex and leading-0 octal. used must cover the whole text, so
        // "12a" is refused; stoull's exceptions for text such as "x1" fall through to the same
        // error.
        const unsigned long long value = std::stoull(text, &used, 0);
        if (used == text.size() && value <= max) return static_cast<uint32_t>(value);
    } catch (const std::exception&) {
    }
    SourceError(line, "\"" + text + "\" is not a number from 0 to " + std::to_string(max));
}

// Splits "keyword rest" into its keyword and the trimmed rest.
std::pair<std::string, std::string> Keyword(const std::string& line) {
    // Only the first blank splits, so the rest keeps its inner spaces.
    const auto space = line.find_first_of(" \t");
    if (space == std::string::npos) return {line, ""};
    return {line.substr(0, space), Trim(line.substr(space))};
}

}  // namespace

std::vector<std::vector<uint8_t>> WriteContainer(const std::vector<SectionInput>& inputs,
                                                 const ContainerLayout& layout) {
    std::vector<Prepared> sections;
    for (const SectionInput& input : inputs) sections.push_back(Prepare(input));

    // The table of contents lists every part size, so its length depends on the number of parts,
    // which depends on its length: grow the guess until the layout agrees with it.
    std::vector<uint32_t> sizes(1);
    // Example: a first guess of one part may lay the sections over 3 parts; the next guess lists 3
    // zero sizes, which makes the body 8 bytes longer. The loop stops when Lay answers as many
    // parts as the guess lists. Zeros serve as placeholders because only the count affects the
    // length.
    for (;;) {
        // 12 bytes of TOC head (tag, length, MAC) come before the body.
        const uint32_t tocLength = static_cast<uint32_t>(12 + TocBody(sections, sizes).size());
        // The reader refuses a TOC length of kMaxTocLength or more.
        if (tocLength >= kMaxTocLength) Fail("the table of contents exceeds 65535 bytes");
        std::vector<uint32_t> laid = Lay(sections, tocLength, layout.partSize);
        if (laid.size() == sizes.size()) {
            // The laid sizes replace the placeholders; the positions Lay stored in sections belong
            // to this final layout.
            sizes = laid;
            break;
        }
        sizes.assign(laid.size(), 0);
    }

    std::vector<std::vector<uint8_t>> parts;
    for (uint32_t n = 1; n <= sizes.size(); ++n) {
        // Zero-filled, so bytes that no field or section covers stay 0.
        std::vector<uint8_t> part(sizes[n - 1]);
        // Part header: tag at 0, version 1 at 4, container id at 6 and part number at 22, the
        // fields the reader's CheckPartHeader tests.
        std::memcpy(part.data(), kPartTag, 4);
        Set16(part.data() + 4, 1);
        std::memcpy(part.data() + 6, layout.id.data(), 16);
        Set16(part.data() + 22, n);
        parts.push_back(std::move(part));
    }

    // Rebuilt with the real sizes; its length is the same as the one Lay was given.
    const std::vector<uint8_t> body = TocBody(sections, sizes);
    KvmaaState mac;
    kvmaa_init(&mac, kMacKey);
    kvmaa_buffer(&mac, body.data(), static_cast<uint32_t>(body.size()));
    std::vector<uint8_t> toc;
    PutTag(toc, "TOC\0");
    Put32(toc, static_cast<uint32_t>(12 + body.size()));
    // The MAC covers the body only, not the 12-byte head.
    Put32(toc, kvmaa_finalise32(&mac));
    toc.insert(toc.end(), body.begin(), body.end());
    // The TOC goes straight after part 1's header, where Lay reserved room for it.
    std::memcpy(parts[0].data() + kPartHeaderSize, toc.data(), toc.size());

    // Each section header holds the tag, name and stored size, the three fields the reader's
    // MakeStream compares; the data follows at position plus kSectionHeaderSize.
    for (const Prepared& s : sections) {
        std::vector<uint8_t> header;
        PutTag(header, kSectionTag);
        header.insert(header.end(), s.name, s.name + 8);
        Put32(header, static_cast<uint32_t>(s.stored.size()));
        Place(parts, s.position, header.data(), header.size());
        Place(parts, uint64_t(s.position) + kSectionHeaderSize, s.stored.data(), s.stored.size());
    }
    return parts;
}

std::string PartFileName(const std::string& base, const std::string& mainExtension,
                         const std::string& partExtension, unsigned part) {
    if (part < 1 || part > kMaxParts) Fail("part number " + std::to_string(part) + " out of range");
    if (part == 1) return base + mainExtension;
    // Two digits for every part after the first: part 7 gives "07" and part 42 gives "42".
    return base + partExtension + char('0' + part / 10) + char('0' + part % 10);
}

// Output: a 32-bit list count, then a 16-byte record per list (key, string count, data length,
// data offset from the start of the output), then every list's strings, each NUL-terminated, in
// list order.
std::vector<uint8_t> BuildExtList(const std::string& source) {
    struct List {
        uint32_t key = 0;
        uint32_t count = 0;
        std::vector<uint8_t> data;
    };
    std::vector<List> lists;
    ForEachLine(source, [&](const std::string& line, unsigned number) {
        const auto [word, rest] = Keyword(line);
        if (word == "list") {
            lists.emplace_back();
            // Each list line starts a new list, even with a key seen before; repeated keys give
            // separate records.
            lists.back().key = ParseNumber(rest, UINT32_MAX, number);
            return;
        }
        if (lists.empty()) SourceError(number, "a string before the first \"list\" line");
        // The limit counts characters: at most 4094, which is 4095 bytes with the terminator.
        if (line.size() >= 4095)
            SourceError(number, "a string must be shorter than 4095 characters");
        List& list = lists.back();
        // The whole trimmed line is the string, inner spaces included.
        list.data.insert(list.data.end(), line.begin(), line.end());
        list.data.push_back(0);
        ++list.count;
    });

    std::vector<uint8_t> out;
    Put32(out, static_cast<uint32_t>(lists.size()));
    // Data starts after the count and all records: two lists put it at 4 + 32 = 36.
    uint64_t offset = 4 + 16 * uint64_t(lists.size());
    for (const List& list : lists) {
        // Offsets and sizes must stay within INT32_MAX.
        if (offset + list.data.size() > INT32_MAX) Fail("the extension lists are too large");
        Put32(out, list.key);
        Put32(out, list.count);
        Put32(out, static_cast<uint32_t>(list.data.size()));
        Put32(out, static_cast<uint32_t>(offset));
        offset += list.data.size();
    }
    for (const List& list : lists) out.insert(out.end(), list.data.begin(), list.data.end());
    return out;
}

// Output: an 8-byte head (its own length 8, entry count, the two header values), then one entry
// per archive. Each entry has a 6-byte head of entry length, qualifier offset and extension-block
// offset, all counted from the entry start and 0 when absent, followed by NUL-terminated strings.
// Example: the test's entry Z has its option at 6, qualifier at 8, and a block at 10 of length 8
// (2 + ".a\0.b\0"), so the entry length is 18.
std::vector<uint8_t> BuildArchInfo(const std::string& source) {
    struct Entry {
        std::string option;
        bool hasQualifier = false;
        std::string qualifier;
        std::vector<std::string> extensions;
    };
    // Both stay 0 without a header line; a second header line overwrites the first.
    uint32_t value1 = 0, value2 = 0;
    std::vector<Entry> entries;
    ForEachLine(source, [&](const std::string& line, unsigned number) {
        const auto [word, rest] = Keyword(line);
        if (word == "header") {
            std::istringstream values(rest);
            std::string a, b, extra;
            // Exactly two values: a third must fail to read.
            if (!(values >> a >> b) || (values >> extra))
                SourceError(number, "\"header\" takes two values");
            value1 = ParseNumber(a, 0xFFFF, number);
            value2 = ParseNumber(b, 0xFFFF, number);
        } else if (word == "archive") {
            if (rest.empty()) SourceError(number, "\"archive\" needs an option name");
            entries.emplace_back();
            entries.back().option = rest;
        } else if (word == "qualifier" || word == "extensions") {
            if (entries.empty())
                SourceError(number, "\"" + word + "\" before the first \"archive\"");
            Entry& entry = entries.back();
            if (word == "qualifier") {
                if (rest.empty()) SourceError(number, "\"qualifier\" needs a text");
                entry.hasQualifier = true;
                entry.qualifier = rest;
            } else {
                std::istringstream list(rest);
                // Repeated extensions lines append to the same list; a line with no extension adds
                // nothing.
                for (std::string ext; list >> ext;) entry.extensions.push_back(ext);
            }
        } else {
            SourceError(number, "unknown keyword \"" + word + "\"");
        }
    });
    if (entries.size() > 0xFFFF) Fail("more than 65535 archive entries");

    std::vector<uint8_t> out;
    Put16(out, 8);
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put16(out, value1);
    Put16(out, value2);
    for (const Entry& e : entries) {
        // Six zero bytes reserve the entry head, so absent offsets stay 0.
        std::vector<uint8_t> entry(6);
        entry.insert(entry.end(), e.option.begin(), e.option.end());
        entry.push_back(0);
        if (e.hasQualifier) {
            Set16(entry.data() + 2, static_cast<uint32_t>(entry.size()));
            entry.insert(entry.end(), e.qualifier.begin(), e.qualifier.end());
            entry.push_back(0);
        }
        if (!e.extensions.empty()) {
            // The block's length counts its own two bytes.
            const size_t block = entry.size();
            Set16(entry.data() + 4, static_cast<uint32_t>(block));
            entry.resize(block + 2);
            for (const std::string& ext : e.extensions) {
                entry.insert(entry.end(), ext.begin(), ext.end());
                entry.push_back(0);
            }
            // The block length is a 16-bit field; the test's single 70000-character extension
            // overflows it.
            if (entry.size() - block > 0xFFFF)
                Fail("archive \"" + e.option + "\" has too many extensions");
            Set16(entry.data() + block, static_cast<uint32_t>(entry.size() - block));
        }
        if (entry.size() > 0xFFFF) Fail("archive \"" + e.option + "\" is longer than 65535 bytes");
        // Written last, once everything in the entry has been appended.
        Set16(entry.data(), static_cast<uint32_t>(entry.size()));
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

}  // namespace kelvo
