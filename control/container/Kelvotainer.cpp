/*
 * Reads a container of named sections spread over part files, through a table of file functions
 * the caller supplies. CreateKelvotainer checks its arguments and builds a Container with either
 * the caller's part open and close callbacks or the defaults. Open then reads part 1's header and
 * table of contents, checks its MAC and parses it into part sizes and section entries. OpenSection
 * and VerifySections check a section's header through MakeStream. A Stream reads raw data through
 * the container's ReadStored, or inflates it through an output window that restarts from the
 * beginning when a read goes backwards. The container keeps one part file open and one read
 * buffer, shared by all its streams, and every stream holds a reference to its container.
 */
#include "Kelvotainer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KelvoFormat.h"
#include "KelvoObject.h"
#include "KvaCipher.h"

namespace kelvo {
namespace {

// Size of the part read buffer, of each inflate input and output window, and of each MAC piece in
// VerifySections.
constexpr uint32_t kBufferSize = 4096;
// Longest base name CreateKelvotainer accepts, in characters.
constexpr size_t kMaxBaseName = 8;

bool TagIs(const uint8_t* p, const char (&tag)[5]) { return std::memcmp(p, tag, 4) == 0; }

uint32_t MacOf(const uint8_t* data, size_t length) {
    KvmaaState mac;
    kvmaa_init(&mac, kMacKey);
    kvmaa_buffer(&mac, data, static_cast<uint32_t>(length));
    return kvmaa_finalise32(&mac);
}

// "CRRX": byte i of a section's data is XORed with the low byte of the key rotated right by
// i mod 32 bits; applying it twice gives the bytes back.
void Unscramble(uint8_t* data, uint32_t length, uint32_t dataOffset) {
    // The 32 key bytes twice over, so that the 8 from any of them on lie in a row: the bulk is
    // unscrambled 8 bytes at a time.
    static const auto kKeyBytes = [] {
        // Entry r is the low byte of the key rotated right by r mod 32, so entries 32 to 63 repeat
        // 0 to 31; an 8-byte load starting anywhere up to 31 ends by entry 38, inside the table.
        std::array<uint8_t, 64> bytes{};
        for (uint32_t r = 0; r < 64; ++r)
            bytes[r] = static_cast<uint8_t>(
                r % 32 ? (kScrambleKey >> r % 32) | (kScrambleKey << (32 - r % 32)) : kScrambleKey);
        return bytes;
    }();
    uint32_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word, key;
        std::memcpy(&word, data + i, 8);
        // dataOffset is the data offset of data[0] within the section, so a read from offset 30
        // starts with key byte 30 and wraps to byte 0 two bytes later. The XOR of two words loaded
        // the same way works byte by byte whatever the endianness.
        std::memcpy(&key, kKeyBytes.data() + (dataOffset + i) % 32, 8);
        word ^= key;
        std::memcpy(data + i, &word, 8);
    }
    // The remaining bytes when length is not a multiple of 8.
    for (; i < length; ++i) data[i] ^= kKeyBytes[(dataOffset + i) % 32];
}

struct TocEntry {
    char name[8];
    uint32_t storedSize;
    uint32_t position;  // of the section header, over the parts laid end to end
    bool zlib;
    bool scrambled;
    bool macChecked;
    // Meaningful only when macChecked is set.
    uint32_t mac;
    // Equal to storedSize unless the entry is COZL; Stream treats the section as compressed
    // exactly when the two differ.
    uint32_t uncompressedSize;
};

// Bounds-checked reading of the TOC body.
class Cursor {
public:
    Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    const uint8_t* Take(size_t n) {
        // Written as a subtraction so a huge n cannot wrap; used_ never exceeds size_.
        if (size_ - used_ < n) return nullptr;
        const uint8_t* p = data_ + used_;
        used_ += n;
        return p;
    }
    // Answers false and leaves the value unchanged when fewer than 4 bytes remain.
    bool U32(uint32_t* value) {
        const uint8_t* p = Take(4);
        if (p) *value = Le32(p);
        return p != nullptr;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t used_ = 0;
};

class Stream;

class Container final : public Object<Kelvotainer> {
public:
    Container(const KelvoFileAccess& access, KelvoPartOpenFn openPart, KelvoPartCloseFn closePart,
              void* userData)
        : Object(IKelvotainer),
          access_(access),
          openCallback_(openPart),
          closeCallback_(closePart),
          userData_(userData) {}

    uint16_t WINAPI OpenSection(const char* name, KelvoStream** stream) override;
    uint16_t WINAPI VerifySections(const char* name) override;

    // Set by CreateKelvotainer before Open. A part's name is folder + baseName + extension, with
    // nothing inserted between folder and base name.
    std::wstring folder, baseName, mainExtension, partExtension;

    // Reads the table of contents; any failure leaves the container unusable and is answered.
    uint16_t Open();
    void ClosePart();

    // Reads `n` bytes of a section's stored data from data offset `d`, unscrambled; fewer only at
    // the section's end.
    uint16_t ReadStored(const TocEntry& entry, uint32_t d, uint8_t* target, uint32_t n,
                        uint32_t* got);
    uint16_t MakeStream(const TocEntry& entry, RefPtr<Stream>& made);

    // The checks of a part header, shared by the default header check and the opening of a part.
    uint16_t CheckPartHeader(const uint8_t* header, uint32_t part, bool learnId);
    const KelvoFileAccess& Access() const { return access_; }

protected:
    ~Container() override { ClosePart(); }

private:
    uint16_t OpenPartFile(uint32_t part);
    uint16_t ReadAt(uint64_t offset, uint8_t* target, uint32_t n, uint32_t* got);
    uint16_t ReadExactly(uint64_t offset, uint8_t* target, uint32_t n);
    uint16_t ParseToc(const std::vector<uint8_t>& body);
    // Part (1-based) and offset of a position over the parts laid end to end.
    uint16_t Locate(uint64_t position, uint32_t* part, uint64_t* offset) const;
    uint16_t LocateData(const TocEntry& entry, uint32_t d, uint32_t* part, uint64_t* offset) const;
    std::wstring PartFileName(uint32_t part) const;

    KelvoFileAccess access_;
    KelvoPartOpenFn openCallback_;
    KelvoPartCloseFn closeCallback_;
    void* userData_;

    // Only one part is open at a time. buffer_ caches bufferLength_ bytes of that part from file
    // offset bufferOffset_, and ClosePart empties it so bytes of one part never serve another.
    uint32_t openPartNumber_ = 0;  // 0: no part open
    intptr_t handle_ = -1;
    uint8_t buffer_[kBufferSize];
    uint64_t bufferOffset_ = 0;
    uint32_t bufferLength_ = 0;

    // The id is learned from part 1 when it is first opened, and every other part must carry the
    // same id.
    bool idKnown_ = false;
    uint8_t id_[16] = {};
    uint32_t tocMac_ = 0;
    std::vector<uint32_t> partSizes_;
    std::vector<TocEntry> sections_;
};

class Stream final : public Object<KelvoStream> {
public:
    // The stream holds its own reference to the container, so the container lives as long as any
    // of its streams.
    Stream(Container* container, const TocEntry& entry)
        : Object(IKelvoStream), container_(RefPtr<Container>::Copy(container)), entry_(entry) {}

    // Prepares decompression when the section needs it.
    uint16_t Init();

    uint16_t WINAPI Read(void* buffer, uint16_t count) override;
    int32_t WINAPI Seek(int32_t position) override;
    int32_t WINAPI Tell() override { return static_cast<int32_t>(position_); }
    int32_t WINAPI GetSize() override { return static_cast<int32_t>(entry_.uncompressedSize); }
    uint16_t WINAPI GetName(char* name8) override;
    Kelvotainer* WINAPI GetContainer() override {
        // The caller receives a new reference to the container, which it must release.
        return RefPtr<Kelvotainer>::Copy(container_.get()).detach();
    }

protected:
    ~Stream() override {
        // Only a stream whose inflater was set up ends it.
        if (inflating_) inflateEnd(&z_);
    }

private:
    // The writer stores data uncompressed when deflating does not shrink it, leaving both sizes
    // equal, so a COZL entry with equal sizes is read as raw bytes.
    bool Compressed() const { return entry_.uncompressedSize != entry_.storedSize; }
    uint16_t ReadInflated(uint8_t* target, uint32_t n, uint32_t* delivered);
    uint16_t InflateMore();
    void RestartInflate();

    RefPtr<Container> container_;
    TocEntry entry_;
    uint32_t position_ = 0;

    // Decompression: the inflater, the next stored byte to feed it, and a window of output whose
    // first byte is uncompressed offset outStart_.
    z_stream z_{};
    bool inflating_ = false;
    bool inflateEnded_ = false;
    bool restartNeeded_ = false;
    // Data offset of the next stored byte to feed the inflater.
    uint32_t rawPosition_ = 0;
    std::unique_ptr<uint8_t[]> in_, out_;
    uint32_t outStart_ = 0;
    uint32_t outLength_ = 0;
};

// zlib's allocation hooks; a null from calloc reaches the caller as Z_MEM_ERROR.
voidpf ZAlloc(voidpf, uInt items, uInt size) { return std::calloc(items, size); }
void ZFree(voidpf, voidpf address) { std::free(address); }

// Default check handed to the open callback. It reads the header from the just-opened handle and
// applies CheckPartHeader without learning the id. A short read is a format error; a negative or
// oversized one is a read failure.
uint16_t WINAPI DefaultHeaderCheck(Kelvotainer* container, intptr_t handle, uint32_t part) {
    auto* self = static_cast<Container*>(container);
    uint8_t header[kPartHeaderSize];
    const int32_t got = self->Access().read(handle, header, kPartHeaderSize);
    if (got < 0 || got > static_cast<int32_t>(kPartHeaderSize)) return KelvoReadFailed;
    if (got < static_cast<int32_t>(kPartHeaderSize)) return KelvoFormatError;
    return self->CheckPartHeader(header, part, false);
}

// Opens with kKelvoOpenMode and closes the handle again when the header check fails, so a failed
// open leaves no handle behind.
intptr_t WINAPI DefaultOpenPart(Kelvotainer* container, const wchar_t* fileName, uint32_t part,
                                KelvoHeaderCheckFn headerCheck, void*) {
    const KelvoFileAccess& access = static_cast<Container*>(container)->Access();
    const intptr_t handle = access.open(fileName, kKelvoOpenMode);
    if (handle == -1) return -1;
    if (headerCheck(container, handle, part) != KelvoOk) {
        access.close(handle);
        return -1;
    }
    return handle;
}

void WINAPI DefaultClosePart(Kelvotainer* container, intptr_t handle, void*) {
    // Skips the invalid handle -1.
    if (handle != -1) static_cast<Container*>(container)->Access().close(handle);
}

// ---- Container ----

std::wstring Container::PartFileName(uint32_t part) const {
    // Part 1 takes the main extension; other parts take the part extension and two digits, so part
    // 7 is vdl.d07 by default, as the writer's PartFileName names it.
    if (part == 1) return folder + baseName + mainExtension;
    const wchar_t digits[3] = {static_cast<wchar_t>(L'0' + part / 10),
                               static_cast<wchar_t>(L'0' + part % 10), 0};
    return folder + baseName + partExtension + digits;
}

void Container::ClosePart() {
    // The close callback runs only for a part that is actually open; clearing bufferLength_ drops
    // the closed part's cached bytes.
    if (openPartNumber_ != 0) closeCallback_(this, handle_, userData_);
    openPartNumber_ = 0;
    handle_ = -1;
    bufferLength_ = 0;
}

uint16_t Container::CheckPartHeader(const uint8_t* header, uint32_t part, bool learnId) {
    // The part number is tested for 0xFFFF before the tag, so that value answers
    // KelvoBadPartNumber even when the tag is wrong.
    const uint16_t number = Le16(header + 22);
    if (number == 0xFFFF) return KelvoBadPartNumber;
    if (!TagIs(header, kPartTag)) return KelvoFormatError;
    if (Le16(header + 4) != 1) return KelvoBadPartVersion;
    if (idKnown_) {
        // A part carrying a different container id fails as a format error.
        if (std::memcmp(id_, header + 6, 16) != 0) return KelvoFormatError;
    } else if (learnId && number == 1) {
        std::memcpy(id_, header + 6, 16);
        idKnown_ = true;
    }
    if (number != part) return KelvoFormatError;
    return KelvoOk;
}

uint16_t Container::OpenPartFile(uint32_t part) {
    if (part < 1 || part > kMaxParts) return KelvoBadArgument;
    // Asking for the part already open costs nothing; part 0 never matches because it was refused
    // above.
    if (part == openPartNumber_) return KelvoOk;
    ClosePart();
    const std::wstring name = PartFileName(part);
    // The callback receives DefaultHeaderCheck to use. Whatever it does, the header is read and
    // checked again below with learnId set, which is how part 1 teaches the id.
    const intptr_t handle = openCallback_(this, name.c_str(), part, DefaultHeaderCheck, userData_);
    if (handle == -1) return KelvoOpenFailed;
    openPartNumber_ = part;
    handle_ = handle;

    uint8_t header[kPartHeaderSize];
    // ReadAt seeks before every read, so the file position left by the callback's check does not
    // matter.
    uint16_t code = ReadExactly(0, header, kPartHeaderSize);
    if (code == KelvoOk) code = CheckPartHeader(header, part, true);
    // A part that failed its check is not kept open, so the next use checks it again.
    if (code != KelvoOk) ClosePart();
    return code;
}

// Serves what it can from the buffer; otherwise it seeks to the wanted offset and refills up to
// 4096 bytes. Example: 6000 bytes from offset 100 into an empty buffer fill 100..4195 and copy
// 4096, then refill from 4196 and copy the other 1904. got ends short only at end of file.
uint16_t Container::ReadAt(uint64_t offset, uint8_t* target, uint32_t n, uint32_t* got) {
    *got = 0;
    if (openPartNumber_ == 0) return KelvoNoPartOpen;
    while (*got < n) {
        const uint64_t at = offset + *got;
        if (at >= bufferOffset_ && at < bufferOffset_ + bufferLength_) {
            const uint32_t k = static_cast<uint32_t>(
                std::min<uint64_t>(n - *got, bufferOffset_ + bufferLength_ - at));
            std::memcpy(target + *got, buffer_ + (at - bufferOffset_), k);
            *got += k;
            continue;
        }
        bufferLength_ = 0;
        // Seek offsets are signed, and the seek must answer exactly the position asked for.
        if (at > INT64_MAX ||
            access_.seek(handle_, static_cast<int64_t>(at), 0) != static_cast<int64_t>(at))
            return KelvoSeekFailed;
        const int32_t read = access_.read(handle_, buffer_, kBufferSize);
        // A negative answer, or one larger than asked, counts as a read failure.
        if (read < 0 || read > static_cast<int32_t>(kBufferSize)) return KelvoReadFailed;
        bufferOffset_ = at;
        bufferLength_ = static_cast<uint32_t>(read);
        if (read == 0) break;  // end of the file: the read ends short
    }
    return KelvoOk;
}

uint16_t Container::ReadExactly(uint64_t offset, uint8_t* target, uint32_t n) {
    uint32_t got = 0;
    const uint16_t code = ReadAt(offset, target, n, &got);
    if (code != KelvoOk) return code;
    // A short read means the file is shorter than the format requires.
    return got == n ? KelvoOk : KelvoFormatError;
}

uint16_t Container::Open() {
    uint16_t code = OpenPartFile(1);
    if (code != KelvoOk) return code;

    // TOC head: tag, total length including these 12 bytes, and the MAC of the body.
    uint8_t head[12];
    if ((code = ReadExactly(kPartHeaderSize, head, sizeof head)) != KelvoOk) return code;
    if (std::memcmp(head, "TOC\0", 4) != 0) return KelvoFormatError;
    const uint32_t length = Le32(head + 4);
    // A length below 12 would make the body size wrap; the writer never writes kMaxTocLength or
    // more.
    if (length >= kMaxTocLength || length < 12) return KelvoFormatError;
    tocMac_ = Le32(head + 8);

    std::vector<uint8_t> body(length - 12);
    if ((code = ReadExactly(kPartHeaderSize + 12, body.data(), length - 12)) != KelvoOk)
        return code;
    // Parsing runs only on a body whose MAC matched.
    if (MacOf(body.data(), body.size()) != tocMac_) return KelvoMacMismatch;
    return ParseToc(body);
}

uint16_t Container::ParseToc(const std::vector<uint8_t>& body) {
    Cursor toc(body.data(), body.size());
    const uint8_t* tag = toc.Take(4);
    uint32_t length = 0, count = 0;
    // The part count may not exceed kMaxParts.
    if (!tag || !TagIs(tag, kPartListTag) || !toc.U32(&length) || !toc.U32(&count) ||
        count > kMaxParts)
        return KelvoFormatError;
    partSizes_.resize(count);
    for (uint32_t& size : partSizes_)
        if (!toc.U32(&size)) return KelvoFormatError;

    tag = toc.Take(4);
    if (!tag || !TagIs(tag, kSectionListTag) || !toc.U32(&length) || !toc.U32(&count))
        return KelvoFormatError;
    // Every entry takes at least 36 bytes of the body, so the loop ends with the body whatever
    // the count claims.
    for (uint32_t i = 0; i < count; ++i) {
        TocEntry entry{};
        const uint8_t* name = toc.Take(8);
        const uint8_t* compression = nullptr;
        if (!name || !toc.U32(&entry.storedSize) || !toc.U32(&entry.position) ||
            !(compression = toc.Take(4)))
            return KelvoFormatError;
        std::memcpy(entry.name, name, 8);
        // Only COZL and CO\0\0 are known; any other compression tag fails the whole container.
        if (TagIs(compression, kZlibTag))
            entry.zlib = true;
        else if (std::memcmp(compression, "CO\0\0", 4) != 0)
            return KelvoBadCompression;

        const uint8_t* scrambling = toc.Take(4);
        uint32_t parameterLength = 0;
        if (!scrambling) return KelvoFormatError;
        if (TagIs(scrambling, kScrambleTag))
            entry.scrambled = true;
        else if (std::memcmp(scrambling, "CR\0\0", 4) != 0)
            return KelvoBadScrambling;
        if (!toc.U32(&parameterLength)) return KelvoFormatError;
        // Scrambling carries no parameters.
        if (parameterLength != 0) return KelvoFormatError;

        const uint8_t* check = toc.Take(4);
        if (!check || !toc.U32(&parameterLength)) return KelvoFormatError;
        // With a MAC the parameter length must be 4 and the MAC follows; without one it must be 0.
        if (std::memcmp(check, "CH\0\x01", 4) == 0) {
            if (parameterLength != 4) return KelvoBadCheck;
            entry.macChecked = true;
            if (!toc.U32(&entry.mac)) return KelvoFormatError;
        } else if (std::memcmp(check, "CH\0\0", 4) == 0) {
            if (parameterLength != 0) return KelvoFormatError;
        } else {
            return KelvoBadCheck;
        }

        entry.uncompressedSize = entry.storedSize;
        // Only COZL entries carry an uncompressed size.
        if (entry.zlib && !toc.U32(&entry.uncompressedSize)) return KelvoFormatError;
        // Stream positions and sizes are signed 32-bit values; larger sections cannot be served.
        if (entry.storedSize > INT32_MAX || entry.uncompressedSize > INT32_MAX)
            return KelvoFormatError;
        // Entries keep TOC order, and OpenSection takes the first entry with a matching name.
        sections_.push_back(entry);
    }
    return KelvoOk;
}

// Linear walk over the part sizes. Example: with sizes 100 and 80, position 130 is part 2 at
// offset 30, and 180 is out of range.
uint16_t Container::Locate(uint64_t position, uint32_t* part, uint64_t* offset) const {
    uint64_t before = 0;
    for (uint32_t i = 0; i < partSizes_.size(); ++i) {
        if (position < before + partSizes_[i]) {
            *part = i + 1;
            *offset = position - before;
            return KelvoOk;
        }
        before += partSizes_[i];
    }
    return KelvoOutOfRange;
}

uint16_t Container::LocateData(const TocEntry& entry, uint32_t d, uint32_t* part,
                               uint64_t* offset) const {
    // d may equal storedSize, which locates the end of the data.
    if (d > entry.storedSize) return KelvoOutOfRange;
    uint32_t i = 0;
    uint64_t o = 0;
    // Data starts right after the section header; if that lands exactly on a part's start (o is
    // 0), it begins after that part's header instead, as the writer's Place does.
    const uint16_t code = Locate(uint64_t(entry.position) + kSectionHeaderSize, &i, &o);
    if (code != KelvoOk) return code;
    if (o == 0) o = kPartHeaderSize;
    uint64_t remaining = d;
    // Steps d bytes across parts, each part holding size - o bytes from the current offset.
    // Example: with data at offset 90 of a 100-byte part 1 and d of 25, 10 bytes are passed there
    // and d lands 15 bytes past part 2's header. The strict test sends a d equal to the bytes left
    // on to the next part's header end.
    for (;;) {
        const uint64_t size = partSizes_[i - 1];
        const uint64_t held = size > o ? size - o : 0;
        if (remaining < held) break;
        remaining -= held;
        if (++i > partSizes_.size()) return KelvoOutOfRange;
        o = kPartHeaderSize;
    }
    *part = i;
    *offset = o + remaining;
    return KelvoOk;
}

uint16_t Container::ReadStored(const TocEntry& entry, uint32_t d, uint8_t* target, uint32_t n,
                               uint32_t* got) {
    *got = 0;
    // A read exactly at the end delivers nothing without failing; one past it is out of range.
    if (d >= entry.storedSize) return d == entry.storedSize ? KelvoOk : KelvoOutOfRange;
    n = std::min(n, entry.storedSize - d);
    uint32_t part = 0;
    uint64_t offset = 0;
    uint16_t code = LocateData(entry, d, &part, &offset);
    if (code != KelvoOk) return code;
    // Each chunk opens its part, closing any other, and reads what that part holds of the data.
    // The whole run is unscrambled at the end with offset d, so the key lines up with where the
    // read started.
    while (*got < n) {
        if (part > partSizes_.size()) return KelvoOutOfRange;
        const uint64_t size = partSizes_[part - 1];
        const uint64_t held = size > offset ? size - offset : 0;
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(n - *got, held));
        // A part that holds none of the wanted bytes is passed over without being opened.
        if (chunk > 0) {
            if ((code = OpenPartFile(part)) != KelvoOk) return code;
            if ((code = ReadExactly(offset, target + *got, chunk)) != KelvoOk) return code;
            *got += chunk;
        }
        ++part;
        offset = kPartHeaderSize;
    }
    if (entry.scrambled) Unscramble(target, n, d);
    return KelvoOk;
}

uint16_t Container::MakeStream(const TocEntry& entry, RefPtr<Stream>& made) {
    made.reset();
    RefPtr<Stream> stream(new (std::nothrow) Stream(this, entry));
    if (!stream) return KelvoOutOfMemory;
    // Init runs first, so a section whose inflater cannot start is refused before any part is
    // read.
    uint16_t code = stream->Init();

    uint32_t part = 0;
    uint64_t offset = 0;
    uint8_t header[kSectionHeaderSize];
    if (code == KelvoOk) code = Locate(entry.position, &part, &offset);
    // The section header lies within one part file.
    if (code == KelvoOk && offset + kSectionHeaderSize > partSizes_[part - 1])
        code = KelvoFormatError;
    if (code == KelvoOk) code = OpenPartFile(part);
    if (code == KelvoOk) code = ReadExactly(offset, header, kSectionHeaderSize);
    // Tag, zero-padded name and stored size must all agree with the TOC entry.
    if (code == KelvoOk &&
        (!TagIs(header, kSectionTag) || std::memcmp(header + 4, entry.name, 8) != 0 ||
         Le32(header + 12) != entry.storedSize))
        code = KelvoFormatError;
    // On failure the stream's only reference goes with stream, which deletes it.
    if (code != KelvoOk) return code;
    made = std::move(stream);
    return KelvoOk;
}

uint16_t WINAPI Container::OpenSection(const char* name, KelvoStream** stream) {
    if (stream) *stream = nullptr;
    if (!name || !stream) return Fail(KelvoBadArgument);
    char wanted[8];
    // The name is compared zero-padded to 8 bytes, so "abc" matches an entry named abc; a longer
    // name is cut at 8.
    CopySectionName(wanted, name);
    for (const TocEntry& entry : sections_) {
        if (std::memcmp(entry.name, wanted, 8) != 0) continue;
        RefPtr<Stream> made;
        const uint16_t code = MakeStream(entry, made);
        if (code != KelvoOk) return Fail(code);
        // QueryInterface gives the caller a reference, and made drops its own at scope end, so the
        // caller's reference is the only one; Fail leaves the last error alone when the answer is
        // KelvoOk.
        return Fail(made->QueryInterface(&IKelvoStream, reinterpret_cast<void**>(stream)));
    }
    return Fail(KelvoNoSection);
}

uint16_t WINAPI Container::VerifySections(const char* name) {
    char wanted[8];
    // With a null name every section is verified, and wanted is never read.
    if (name) CopySectionName(wanted, name);
    bool found = false;
    std::vector<uint8_t> piece;
    for (const TocEntry& entry : sections_) {
        if (name && std::memcmp(entry.name, wanted, 8) != 0) continue;
        found = true;
        RefPtr<Stream> stream;
        uint16_t code = MakeStream(entry, stream);
        if (code != KelvoOk) return Fail(code);
        // A section without a MAC gets only the header check from MakeStream.
        if (entry.macChecked) {
            KvmaaState mac;
            kvmaa_init(&mac, kMacKey);
            piece.resize(kBufferSize);
            // Reads the stored bytes, unscrambled, in pieces of up to 4096 bytes; a piece of 0
            // bytes before the end is a format error, which also stops the loop.
            for (uint32_t d = 0; d < entry.storedSize && code == KelvoOk;) {
                uint32_t got = 0;
                code = ReadStored(entry, d, piece.data(), kBufferSize, &got);
                if (code == KelvoOk && got == 0) code = KelvoFormatError;
                kvmaa_buffer(&mac, piece.data(), got);
                d += got;
            }
            // The MAC covers the unscrambled stored bytes, still compressed for COZL sections, the
            // same bytes the writer hashed.
            if (code == KelvoOk && kvmaa_finalise32(&mac) != entry.mac) code = KelvoMacMismatch;
        }
        if (code != KelvoOk) return Fail(code);
    }
    // With no name, even an empty container verifies as KelvoOk.
    return found || !name ? KelvoOk : Fail(KelvoNoSection);
}

// ---- Stream ----

uint16_t Stream::Init() {
    if (!Compressed()) return KelvoOk;
    in_.reset(new (std::nothrow) uint8_t[kBufferSize]);
    out_.reset(new (std::nothrow) uint8_t[kBufferSize]);
    if (!in_ || !out_) return KelvoOutOfMemory;
    z_.zalloc = ZAlloc;
    z_.zfree = ZFree;
    // Window bits 15 expect a zlib header, the format compress2 writes.
    const int result = inflateInit2(&z_, 15);
    if (result == Z_MEM_ERROR) return KelvoOutOfMemory;
    if (result != Z_OK) return KelvoInflateFailed;
    inflating_ = true;
    return KelvoOk;
}

uint16_t WINAPI Stream::Read(void* buffer, uint16_t count) {
    if (!buffer) {
        Fail(KelvoBadArgument);
        return 0xFFFF;
    }
    // 0xFFFF is the failure answer, so one read delivers at most 0xFFFE bytes.
    const uint32_t wanted = std::min<uint32_t>(count, 0xFFFE);
    // Reading at or past the end answers 0 bytes rather than a failure.
    if (position_ >= entry_.uncompressedSize) return 0;
    const uint32_t n = std::min(wanted, entry_.uncompressedSize - position_);
    uint32_t delivered = 0;
    const uint16_t code =
        Compressed() ? ReadInflated(static_cast<uint8_t*>(buffer), n, &delivered)
                     : container_->ReadStored(entry_, position_, static_cast<uint8_t*>(buffer), n,
                                              &delivered);
    // On failure position_ stays where it was.
    if (code != KelvoOk) {
        Fail(code);
        return 0xFFFF;
    }
    position_ += delivered;
    return static_cast<uint16_t>(delivered);
}

void Stream::RestartInflate() {
    // inflateReset keeps the inflater's allocations. Setting rawPosition_ to 0 makes the next
    // input come from the start of the stored data.
    inflateReset(&z_);
    z_.avail_in = 0;
    rawPosition_ = 0;
    outStart_ = 0;
    outLength_ = 0;
    inflateEnded_ = false;
    restartNeeded_ = false;
}

uint16_t Stream::InflateMore() {
    // Input is refilled only when the previous batch is used up. Each call overwrites the output
    // buffer, so the window always starts at out_'s beginning.
    if (z_.avail_in == 0) {
        uint32_t got = 0;
        const uint16_t code =
            container_->ReadStored(entry_, rawPosition_, in_.get(), kBufferSize, &got);
        if (code != KelvoOk) return code;
        rawPosition_ += got;
        z_.next_in = in_.get();
        z_.avail_in = got;
    }
    const uInt inputBefore = z_.avail_in;
    z_.next_out = out_.get();
    z_.avail_out = kBufferSize;
    const int result = inflate(&z_, Z_NO_FLUSH);
    outLength_ = kBufferSize - z_.avail_out;
    switch (result) {
        case Z_STREAM_END: inflateEnded_ = true; return KelvoOk;
        case Z_OK: return KelvoOk;
        case Z_BUF_ERROR:
            // No progress possible: the stored data ended before the compressed stream did.
            return outLength_ == 0 && z_.avail_in == inputBefore ? KelvoInflateFailed : KelvoOk;
        case Z_MEM_ERROR: return KelvoOutOfMemory;
        default: return KelvoInflateFailed;
    }
}

uint16_t Stream::ReadInflated(uint8_t* target, uint32_t n, uint32_t* delivered) {
    if (!inflating_) return KelvoInflateFailed;
    // Going back before the window, or reading after a failure, restarts from offset 0. Example:
    // with a window of 8192..12287, a seek to 100 restarts the inflater, and the first new window
    // serves offset 100.
    if (restartNeeded_ || position_ < outStart_) RestartInflate();
    while (*delivered < n) {
        const uint32_t at = position_ + *delivered;
        if (at >= outStart_ && at - outStart_ < outLength_) {
            const uint32_t k = std::min(n - *delivered, outLength_ - (at - outStart_));
            std::memcpy(target + *delivered, out_.get() + (at - outStart_), k);
            *delivered += k;
            continue;
        }
        // Output before the position is passed over on the way.
        outStart_ += outLength_;
        outLength_ = 0;
        // A stream that ends before its uncompressed size is as corrupt as one that fails.
        uint16_t code = inflateEnded_ ? KelvoInflateFailed : InflateMore();
        if (code != KelvoOk) {
            // The inflater's state no longer matches the output window: start afresh next time.
            restartNeeded_ = true;
            *delivered = 0;
            return code;
        }
    }
    return KelvoOk;
}

int32_t WINAPI Stream::Seek(int32_t position) {
    if (position < 0) {
        Fail(KelvoBadArgument);
        return -1;
    }
    // Seeking to exactly the size is allowed; a read there answers 0.
    if (static_cast<uint32_t>(position) > entry_.uncompressedSize) {
        Fail(KelvoOutOfRange);
        return -1;
    }
    position_ = static_cast<uint32_t>(position);
    // The output window is left alone; the next ReadInflated decides whether to move on or
    // restart.
    return position;
}

uint16_t WINAPI Stream::GetName(char* name8) {
    if (!name8) return Fail(KelvoBadArgument);
    std::memcpy(name8, entry_.name, 8);
    return KelvoOk;
}

// Used to refuse a pair of which only one member is given.
bool BothOrNeither(const void* a, const void* b) { return (a == nullptr) == (b == nullptr); }

}  // namespace
}  // namespace kelvo

extern "C" uint16_t WINAPI CreateKelvotainer(void** object, const KelvoGuid* iid,
                                             const wchar_t* folder, const wchar_t* baseName,
                                             const KelvoFileSpec* fileSpec,
                                             const KelvoFileAccess* access) {
    using namespace kelvo;
    // *object stays null on every failure.
    if (object) *object = nullptr;
    if (!object || !iid) return KelvoBadArgument;
    if (fileSpec) {
        if (fileSpec->version != kKelvoFileSpecV1 && fileSpec->version != kKelvoFileSpecV2)
            return KelvoBadArgument;
        // openPart and closePart come as a pair, so handles from the caller's open callback are
        // always closed by the caller's close callback.
        if (!BothOrNeither(reinterpret_cast<const void*>(fileSpec->openPart),
                           reinterpret_cast<const void*>(fileSpec->closePart)))
            return KelvoBadArgument;
        // V2 extensions also come as a pair; for V1 the extension fields are never read.
        if (fileSpec->version == kKelvoFileSpecV2 &&
            !BothOrNeither(fileSpec->mainExtension, fileSpec->partExtension))
            return KelvoBadArgument;
    }
    // The access table must carry kKelvoFileAccessTag and all four functions.
    if (!access || access->tag != kKelvoFileAccessTag || !access->open || !access->read ||
        !access->seek || !access->close)
        return KelvoBadArgument;

    RefPtr<Container> container;
    // new and the wstring assignments can throw std::bad_alloc, which is answered as
    // KelvoOutOfMemory.
    try {
        const bool ownCallbacks = fileSpec && fileSpec->openPart;
        // The container starts with one reference, held by container; every early return releases
        // it and deletes the object.
        container.reset(new Container(*access, ownCallbacks ? fileSpec->openPart : DefaultOpenPart,
                                      ownCallbacks ? fileSpec->closePart : DefaultClosePart,
                                      fileSpec ? fileSpec->userData : nullptr));
        container->folder = folder ? folder : L"";
        // A null base name defaults to vdl, and the folder is prepended exactly as given.
        container->baseName = baseName ? baseName : L"vdl";
        if (container->baseName.size() > kMaxBaseName) return KelvoBaseNameTooLong;
        const bool ownExtensions =
            fileSpec && fileSpec->version == kKelvoFileSpecV2 && fileSpec->mainExtension;
        container->mainExtension = ownExtensions ? fileSpec->mainExtension : L".dat";
        container->partExtension = ownExtensions ? fileSpec->partExtension : L".d";
        // Open reads part 1 and the TOC before the caller receives the object.
        const uint16_t code = container->Open();
        if (code != KelvoOk) return code;
    } catch (const std::bad_alloc&) {
        return KelvoOutOfMemory;
    }
    // Only IKelvotainer and IKelvoUnknown succeed. On success the caller holds the only reference
    // once container is released; on failure the object is deleted.
    return container->QueryInterface(iid, object);
}
