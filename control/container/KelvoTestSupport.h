// Helpers shared by the container's tests: reference holders, sample data, containers built by
// the writer and installed as in-memory part files.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KelvoFormat.h"
#include "KelvoMemoryFiles.h"
#include "KelvoWriter.h"
#include "KvaCipher.h"
#include "Kelvotainer.h"
#include "RefPtr.h"

namespace kelvo {

// Holds one reference and releases it at the end of the scope; out() and typed() are the
// out-parameter shapes of the calls under test.
template <class T>
class Ref : public veltrin::RefPtr<T> {
public:
    void** out() { return reinterpret_cast<void**>(this->put()); }
    T** typed() { return this->put(); }
    void Reset() { this->reset(); }
};

// Deterministic sample bytes: compressible text when `text`, otherwise noise.
inline std::vector<uint8_t> Sample(size_t size, uint32_t seed, bool text = true) {
    std::vector<uint8_t> out(size);
    uint32_t s = seed * 2654435761u + 1;
    static const char kWords[] = "scan clean threat engine section part table ";
    for (size_t i = 0; i < size; ++i) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        out[i] = text ? static_cast<uint8_t>(kWords[(s >> 8) % (sizeof kWords - 1)])
                      : static_cast<uint8_t>(s >> 11);
    }
    return out;
}

inline SectionInput Section(const std::string& name, std::vector<uint8_t> data,
                            bool compress = false, bool scramble = false, bool mac = false) {
    SectionInput s;
    s.name = name;
    s.data = std::move(data);
    s.compress = compress;
    s.scramble = scramble;
    s.mac = mac;
    return s;
}

inline std::vector<std::vector<uint8_t>> Build(const std::vector<SectionInput>& sections,
                                               uint32_t partSize = 0) {
    ContainerLayout layout;
    for (int i = 0; i < 16; ++i) layout.id[i] = static_cast<uint8_t>(0xA0 + i);
    layout.partSize = partSize;
    return WriteContainer(sections, layout);
}

// Installs the parts as vdl.dat, vdl.d02, ... in a fresh set of memory files.
inline void Install(const std::vector<std::vector<uint8_t>>& parts) {
    MemoryFiles::Get().Clear();
    MemoryFiles::Get().PutParts(parts);
}

inline uint16_t OpenContainer(Ref<Kelvotainer>& container,
                              const KelvoFileSpec* fileSpec = nullptr) {
    return CreateKelvotainer(container.out(), &IKelvotainer, L"", nullptr, fileSpec,
                             MemoryFiles::Get().Access());
}

// Reads a stream from its position to the end in pieces of `piece` bytes.
inline std::vector<uint8_t> ReadAll(KelvoStream* stream, uint16_t piece = 4096) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(piece);
    for (;;) {
        const uint16_t got = stream->Read(buffer.data(), piece);
        if (got == 0xFFFF) {
            ADD_FAILURE() << "read failed with " << stream->LastError();
            break;
        }
        if (got == 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    return out;
}

inline uint32_t Le32At(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
inline void Put32At(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// After a test changed the table of contents of part 1, makes its MAC right again.
inline void FixTocMac(std::vector<uint8_t>& part1) {
    const uint32_t length = Le32At(part1, 28);
    KvmaaState mac;
    kvmaa_init(&mac, kMacKey);
    kvmaa_buffer(&mac, part1.data() + 36, length - 12);
    Put32At(part1, 32, kvmaa_finalise32(&mac));
}

}  // namespace kelvo
