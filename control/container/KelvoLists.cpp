// Readers of two section formats of the data container: "extlist" (numbered lists of file
// extensions) and "archinfo" (archive types with their engine option, qualifier and extensions).
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "KelvoObject.h"
#include "Kelvotainer.h"

namespace kelvo {
namespace {

// This is the window of string bytes that NextString works in. A string and its zero byte must fit
// in one window, so a 4095-character string fits exactly and a 4096-character one answers 11.
constexpr uint32_t kChunkSize = 4096;
// Read answers this value when it fails, which keeps a failure apart from a read of zero bytes,
// the sign that the data ended.
constexpr uint16_t kReadFailed = 0xFFFF;

// Reads exactly `n` bytes from the stream's position: a failed read answers the stream's own
// code, a short one 11.
uint16_t ReadExactly(const RefPtr<KelvoStream>& stream, void* target, uint32_t n) {
    auto* bytes = static_cast<uint8_t*>(target);
    uint32_t done = 0;
    while (done < n) {
        // Each read asks for at most 0x8000 bytes so the count fits the stream's 16-bit size, and
        // larger requests loop.
        const uint16_t got =
            stream->Read(bytes + done, static_cast<uint16_t>(std::min<uint32_t>(n - done, 0x8000)));
        if (got == kReadFailed) {
            const uint16_t code = stream->LastError();
            // A failing stream that reports no code of its own still answers 11, so a failure
            // never passes as success.
            return code ? code : KelvoFormatError;
        }
        if (got == 0) return KelvoFormatError;
        done += got;
    }
    return KelvoOk;
}

// Moves the stream to `position`: -1 answers the stream's code, another position 17.
uint16_t SeekTo(const RefPtr<KelvoStream>& stream, uint32_t position) {
    // The stream seeks by a signed 32-bit position, so a position above INT32_MAX can't be reached
    // and is refused before the cast.
    if (position > INT32_MAX) return KelvoStreamSeekMismatch;
    const int32_t landed = stream->Seek(static_cast<int32_t>(position));
    if (landed == -1) {
        const uint16_t code = stream->LastError();
        return code ? code : KelvoStreamSeekMismatch;
    }
    // A seek that reports success but lands anywhere else still counts as a mismatch.
    return static_cast<uint32_t>(landed) == position ? KelvoOk : KelvoStreamSeekMismatch;
}

// Copies a zero-terminated text of `length` characters into a caller's buffer of `size` bytes,
// cut to fit (23).
uint16_t CopyText(const char* text, size_t length, char* buffer, uint32_t size) {
    // A null or zero-size buffer has no room even for the terminating zero.
    if (!buffer || size == 0) return KelvoBadArgument;
    // One byte is kept for the zero: ".exe" copied into a 4-byte buffer becomes ".ex" and answers
    // 23.
    const size_t fits = std::min<size_t>(length, size - 1);
    std::memcpy(buffer, text, fits);
    buffer[fits] = 0;
    return fits == length ? KelvoOk : KelvoTextCut;
}

// Opens the named section (or the default) and checks that it starts at position 0.
uint16_t OpenListSection(Kelvotainer* container, const char* name, const char* defaultName,
                         RefPtr<KelvoStream>& stream) {
    // A null name picks the default, which is why both creators accept nullptr for the usual
    // section.
    const uint16_t code = container->OpenSection(name ? name : defaultName, stream.put());
    if (code != KelvoOk) return code;
    // Record offsets count from the start of the section, so the stream must stand at 0 before the
    // first read.
    if (stream->Seek(0) != 0) {
        stream.reset();
        return KelvoStreamSeekMismatch;
    }
    return KelvoOk;
}

// ---- extension lists ----

class ExtList final : public Object<KelvoExtList> {
public:
    // Takes over the section stream. Nothing is read until Load, which CreateReader calls before
    // the list is handed out.
    explicit ExtList(RefPtr<KelvoStream>&& stream)
        : Object(IKelvoExtList), stream_(std::move(stream)) {}

    // Reads the count K and all K records up front, while the strings stay in the stream and are
    // read a chunk at a time by NextString.
    uint16_t Load() {
        uint8_t count[4];
        uint16_t code = ReadExactly(stream_, count, 4);
        if (code != KelvoOk) return code;
        const uint32_t lists = Le32(count);
        // The records must fit in the section, which bounds what a hostile count can allocate.
        const int32_t size = stream_->GetSize();
        // For example, a 20-byte section allows (20 - 4) / 16 = 1 record, and a count of
        // 0xFFFFFFFF in a 4-byte section is refused before any allocation.
        if (size < 4 || lists > (static_cast<uint32_t>(size) - 4) / 16) return KelvoFormatError;
        std::vector<uint8_t> raw(size_t(lists) * 16);
        if ((code = ReadExactly(stream_, raw.data(), static_cast<uint32_t>(raw.size()))) != KelvoOk)
            return code;
        for (uint32_t i = 0; i < lists; ++i) {
            const uint8_t* r = raw.data() + 16 * i;
            // Each record holds the key, the string count, the byte length of the strings and
            // their offset from the start of the section.
            records_.push_back({Le32(r), Le32(r + 4), Le32(r + 8), Le32(r + 12)});
        }
        return KelvoOk;
    }

    // An exact key wins at its first match; otherwise the record with key 0 is the default, and
    // the last one wins if there are several. Selecting always rewinds to the list's first string,
    // even when the same list is selected again.
    uint16_t WINAPI SelectList(uint32_t key, uint32_t* stringCount) override {
        int chosen = -1;
        uint16_t code = KelvoOk;
        for (size_t i = 0; i < records_.size() && chosen < 0; ++i)
            if (records_[i].key == key) chosen = static_cast<int>(i);
        if (chosen < 0) {
            for (size_t i = 0; i < records_.size(); ++i)
                if (records_[i].key == 0) chosen = static_cast<int>(i);
            // A fallback answers KelvoDefaultListSelected so callers can tell the key was absent.
            // With no default either, selected_ becomes -1 and the count becomes 0.
            code = chosen < 0 ? KelvoNoList : KelvoDefaultListSelected;
        }
        selected_ = chosen;
        consumed_ = chunkLength_ = cursor_ = handedOut_ = 0;
        if (stringCount) *stringCount = chosen < 0 ? 0 : records_[chosen].count;
        return Fail(code);
    }

    uint16_t WINAPI NextString(char* buffer, uint32_t* length) override {
        // These checks come before anything advances, so a rejected call uses up no string.
        if (!buffer || !length || *length == 0) return Fail(KelvoBadArgument);
        if (selected_ < 0) return Fail(KelvoNoList);
        const Record& list = records_[selected_];
        // The record's count, not the data, decides where the list ends. A count larger than the
        // stored strings runs into an empty chunk and answers 11.
        if (handedOut_ >= list.count) return Fail(KelvoNoMoreStrings);
        if (cursor_ >= chunkLength_) {
            const uint16_t code = LoadChunk(list);
            if (code != KelvoOk) return Fail(code);
        }
        const char* text = chunk_ + cursor_;
        const size_t textLength = std::strlen(text);  // the chunk ends with a zero byte
        const uint16_t code = CopyText(text, textLength, buffer, *length);
        *length = static_cast<uint32_t>(std::min<size_t>(textLength, *length - 1));
        // The string is used up even when cut, and its rest can't be read again.
        cursor_ += static_cast<uint32_t>(textLength + 1);
        ++handedOut_;
        return Fail(code);
    }

private:
    struct Record {
        uint32_t key, count, length, offset;
    };

    // Reads the next piece of the selected list's strings, cut after its last zero byte.
    uint16_t LoadChunk(const Record& list) {
        // want is whatever is left of the list, capped at one chunk. With length 5000 and 4090
        // bytes consumed, want is 910. Once all 5000 bytes are consumed want is 0, and that case
        // ends below as a chunk with no zero byte.
        const uint32_t want = std::min(list.length - std::min(consumed_, list.length), kChunkSize);
        // The sum is taken in 64 bits so that offset plus consumed bytes can't wrap around before
        // the INT32_MAX check.
        const uint64_t at = uint64_t(list.offset) + consumed_;
        if (at > INT32_MAX) return KelvoStreamSeekMismatch;
        uint16_t code = SeekTo(stream_, static_cast<uint32_t>(at));
        if (code != KelvoOk) return code;
        // A want of 0 skips the read entirely.
        const uint16_t got = want ? stream_->Read(chunk_, static_cast<uint16_t>(want)) : 0;
        if (got == kReadFailed) {
            code = stream_->LastError();
            return code ? code : KelvoFormatError;
        }
        // A short read means the record's length runs past the end of the section.
        if (got != want) return KelvoFormatError;
        // Bytes after the last zero belong to a string cut by the chunk's edge. They are dropped
        // here and read again at the start of the next chunk.
        uint32_t kept = want;
        while (kept > 0 && chunk_[kept - 1] != 0) --kept;
        // No zero byte: a string as long as the chunk, or the list data ends inside a string.
        if (kept == 0) return KelvoFormatError;
        // Leaves the stream just after the kept bytes, which is also where the next chunk starts,
        // since that chunk seeks to offset plus consumed_.
        if ((code = SeekTo(stream_, static_cast<uint32_t>(at + kept))) != KelvoOk) return code;
        consumed_ += kept;
        chunkLength_ = kept;
        cursor_ = 0;
        return KelvoOk;
    }

    RefPtr<KelvoStream> stream_;
    std::vector<Record> records_;
    // Stays -1 until SelectList finds a list, and NextString refuses to read before then.
    int selected_ = -1;
    char chunk_[kChunkSize];
    // chunkLength_ counts the kept bytes of chunk_, cursor_ is the start of the next string in it,
    // consumed_ counts the list bytes already loaded, and handedOut_ counts the strings given out.
    // SelectList zeroes all four.
    uint32_t chunkLength_ = 0, cursor_ = 0, consumed_ = 0, handedOut_ = 0;
};

// ---- archive types ----

class ArchInfo final : public Object<KelvoArchInfo> {
public:
    // Owns the whole entry, length bytes included, so an entry that was handed out stays readable
    // after its list is released.
    explicit ArchInfo(std::vector<uint8_t> bytes)
        : Object(IKelvoArchInfo), bytes_(std::move(bytes)) {}

    // Finds the strings of the entry; every one must end with a zero byte inside the entry.
    uint16_t Parse() {
        // Entry layout as read here: bytes 0-1 hold the length, bytes 2-3 the qualifier's offset
        // and bytes 4-5 the extension block's offset, with 0 meaning none, and the option name
        // starts at byte 6.
        const size_t size = bytes_.size();
        if (size < 6) return KelvoFormatError;
        const char* text = reinterpret_cast<const char*>(bytes_.data());
        // Copies from at up to the first zero before end, and fails if there is none. Since
        // callers keep at no greater than end, an entry of exactly 6 bytes fails because it has no
        // option name.
        auto stringAt = [&](size_t at, size_t end, std::string* out) {
            const void* zero = std::memchr(text + at, 0, end - at);
            if (!zero) return false;
            out->assign(text + at, static_cast<const char*>(zero));
            return true;
        };
        if (!stringAt(6, size, &option_)) return KelvoFormatError;
        const uint16_t qualifierAt = Le16(bytes_.data() + 2);
        if (qualifierAt) {
            // The offset must lie inside the entry before memchr searches from it.
            if (qualifierAt >= size || !stringAt(qualifierAt, size, &qualifier_))
                return KelvoFormatError;
            hasQualifier_ = true;
        }
        const uint16_t blockAt = Le16(bytes_.data() + 4);
        if (blockAt) {
            if (size_t(blockAt) + 2 > size) return KelvoFormatError;
            const uint16_t blockLength = Le16(bytes_.data() + blockAt);
            // The block's 2-byte length counts itself, so 2 is an empty block and anything below 2
            // is refused.
            if (blockLength < 2 || size_t(blockAt) + blockLength > size) return KelvoFormatError;
            const size_t end = size_t(blockAt) + blockLength;
            // Extensions follow one another until the block ends or an empty string appears. For
            // example, a block of length 5 at offset 8 holding 0, 'x', 0 stops at the zero at byte
            // 10 and yields no extension.
            for (size_t at = size_t(blockAt) + 2; at < end;) {
                std::string extension;
                if (!stringAt(at, end, &extension)) return KelvoFormatError;
                if (extension.empty()) break;
                at += extension.size() + 1;
                extensions_.push_back(std::move(extension));
            }
        }
        return KelvoOk;
    }

    uint16_t WINAPI GetOptionName(char* buffer, uint32_t size) override {
        return Fail(CopyText(option_.c_str(), option_.size(), buffer, size));
    }
    uint16_t WINAPI GetQualifier(char* buffer, uint32_t size) override {
        // With no qualifier the buffer still gets an empty string, so no old text stays in it.
        if (!hasQualifier_) {
            if (!buffer || size == 0) return Fail(KelvoBadArgument);
            buffer[0] = 0;
            return Fail(KelvoNoQualifier);
        }
        return Fail(CopyText(qualifier_.c_str(), qualifier_.size(), buffer, size));
    }
    // Also rewinds NextExtension to the first extension.
    uint16_t WINAPI GetExtensionCount(uint32_t* count) override {
        if (!count) return Fail(KelvoBadArgument);
        *count = static_cast<uint32_t>(extensions_.size());
        next_ = 0;
        return KelvoOk;
    }
    uint16_t WINAPI NextExtension(char* buffer, uint32_t size) override {
        if (!buffer || size == 0) return Fail(KelvoBadArgument);
        if (next_ >= extensions_.size()) return Fail(KelvoNoMoreStrings);
        // The extension is used up even when a short buffer cuts it.
        const std::string& extension = extensions_[next_++];
        return Fail(CopyText(extension.c_str(), extension.size(), buffer, size));
    }

private:
    std::vector<uint8_t> bytes_;
    std::string option_, qualifier_;
    bool hasQualifier_ = false;
    std::vector<std::string> extensions_;
    size_t next_ = 0;
};

// Reads the "archinfo" section: an 8-byte header, then entries laid end to end, each starting with
// its own 2-byte length.
class ArchList final : public Object<KelvoArchList> {
public:
    explicit ArchList(RefPtr<KelvoStream>&& stream)
        : Object(IKelvoArchList), stream_(std::move(stream)) {}

    // The header words are its own length, which must be 8, the entry count, and two values that
    // GetHeaderValues hands back unchanged.
    uint16_t Load() {
        uint8_t header[8];
        const uint16_t code = ReadExactly(stream_, header, 8);
        if (code != KelvoOk) return code;
        if (Le16(header) != 8) return KelvoFormatError;
        count_ = Le16(header + 2);
        value1_ = Le16(header + 4);
        value2_ = Le16(header + 6);
        return KelvoOk;
    }

    uint16_t WINAPI GetHeaderValues(uint16_t* value1, uint16_t* value2) override {
        // Either out pointer may be null, but not both.
        if (!value1 && !value2) return Fail(KelvoBadArgument);
        if (value1) *value1 = value1_;
        if (value2) *value2 = value2_;
        return KelvoOk;
    }

    uint16_t WINAPI Reset(uint16_t* entryCount) override {
        if (entryCount) *entryCount = count_;
        // Offset 8 is the first entry, right after the header. The fields start out this way, so
        // Next works without a Reset first.
        position_ = 8;
        handedOut_ = 0;
        return KelvoOk;
    }

    uint16_t WINAPI Next(const KelvoGuid* iid, void** entry) override {
        // The out pointer is cleared first, so it is null on every failure.
        if (entry) *entry = nullptr;
        if (!iid || !entry) return Fail(KelvoBadArgument);
        if (handedOut_ >= count_) return Fail(KelvoNoMoreEntries);
        // Seeks to position_ before each entry, so it doesn't matter where the stream was left.
        uint16_t code = SeekTo(stream_, position_);
        uint8_t lengthBytes[2];
        if (code == KelvoOk) code = ReadExactly(stream_, lengthBytes, 2);
        if (code != KelvoOk) return Fail(code);
        const uint16_t length = Le16(lengthBytes);
        // An entry needs at least its three 2-byte words, and this check also keeps length - 2
        // from wrapping below.
        if (length < 6) return Fail(KelvoFormatError);

        RefPtr<ArchInfo> made;
        try {
            // The length comes from the data and can reach 65535 bytes, so the allocation is
            // guarded against bad_alloc.
            std::vector<uint8_t> bytes(length);
            // The two length bytes already read go back at the front, so the entry's offsets count
            // from its own start.
            bytes[0] = lengthBytes[0];
            bytes[1] = lengthBytes[1];
            if ((code = ReadExactly(stream_, bytes.data() + 2, length - 2u)) != KelvoOk)
                return Fail(code);
            made.reset(new ArchInfo(std::move(bytes)));
        } catch (const std::bad_alloc&) {
            return Fail(KelvoOutOfMemory);
        }
        if ((code = made->Parse()) != KelvoOk) return Fail(code);
        if ((code = made->QueryInterface(iid, entry)) != KelvoOk) return Fail(code);
        // The list advances only after the entry has parsed and handed out the requested
        // interface. Any failed call can therefore be repeated with the same answer, and a refused
        // interface doesn't use up the entry.
        position_ += length;
        ++handedOut_;
        return KelvoOk;
    }

private:
    RefPtr<KelvoStream> stream_;
    uint16_t count_ = 0, value1_ = 0, value2_ = 0;
    // Byte offset of the next entry within the section.
    uint32_t position_ = 8;
    uint16_t handedOut_ = 0;
};

// Shared shape of the two creators: open the section, build the reader over it, hand it out.
template <class Reader>
uint16_t CreateReader(void** object, const KelvoGuid* iid, Kelvotainer* container, const char* name,
                      const char* defaultName) {
    // The out pointer is cleared before the argument checks, so callers see null on every failure
    // path.
    if (object) *object = nullptr;
    if (!object || !iid || !container) return KelvoBadArgument;
    RefPtr<KelvoStream> stream;
    uint16_t code = OpenListSection(container, name, defaultName, stream);
    if (code != KelvoOk) return code;
    // The nothrow new lets a failed allocation answer KelvoOutOfMemory, and since Load's own
    // vectors can still throw, it runs inside the try.
    const RefPtr<Reader> reader(new (std::nothrow) Reader(std::move(stream)));
    if (!reader) return KelvoOutOfMemory;
    try {
        code = reader->Load();
    } catch (const std::bad_alloc&) {
        code = KelvoOutOfMemory;
    }
    // A reader whose Load failed is not handed out. QueryInterface answers KelvoNoInterface for an
    // iid the reader does not offer.
    if (code != KelvoOk) return code;
    return reader->QueryInterface(iid, object);
}

}  // namespace
}  // namespace kelvo

// sectionName may be null, in which case the section named "extlist" is read.
extern "C" uint16_t WINAPI CreateKelvotainExtList(void** object, const KelvoGuid* iid,
                                                  Kelvotainer* container, const char* sectionName) {
    return kelvo::CreateReader<kelvo::ExtList>(object, iid, container, sectionName, "extlist");
}

extern "C" uint16_t WINAPI CreateKelvotainArchList(void** object, const KelvoGuid* iid,
                                                   Kelvotainer* container,
                                                   const char* sectionName) {
    return kelvo::CreateReader<kelvo::ArchList>(object, iid, container, sectionName, "archinfo");
}
