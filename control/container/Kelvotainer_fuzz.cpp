// Feeds arbitrary bytes to the container reader two ways: as part 1 of a container (header, table
// of contents and all), and as the stored data of sections in a well-formed container, where the
// bytes meet the inflater, the unscrambler and the two list readers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "KelvoFormat.h"
#include "KelvoMemoryFiles.h"
#include "KelvoWriter.h"
#include "Kelvotainer.h"
#include "KvaCipher.h"
#include "RefPtr.h"

namespace {

using namespace kelvo;
using veltrin::RefPtr;

// Reads at most 64 pieces, then seeks to the middle and to the start and reads once at each, so
// that seeks land both behind and ahead of a decoder's position. A piece of 0 becomes 1 so the
// buffer is never empty. Answers are ignored, because only crashes and open handles matter here.
void Drain(KelvoStream* stream, uint16_t piece) {
    std::vector<uint8_t> buffer(piece ? piece : 1);
    for (int reads = 0; reads < 64; ++reads) {
        const uint16_t got = stream->Read(buffer.data(), static_cast<uint16_t>(buffer.size()));
        if (got == 0 || got == 0xFFFF) break;
    }
    stream->Seek(stream->GetSize() / 2);
    stream->Read(buffer.data(), static_cast<uint16_t>(buffer.size()));
    stream->Seek(0);
    stream->Read(buffer.data(), static_cast<uint16_t>(buffer.size()));
}

// Builds both list readers over the container and walks each one with caps, so that malformed
// lists cannot loop for long. The walk takes up to 64 strings per selected key and up to 64 arch
// entries.
void ExerciseLists(Kelvotainer* container) {
    RefPtr<KelvoExtList> ext;
    if (CreateKelvotainExtList(reinterpret_cast<void**>(ext.put()), &IKelvoExtList, container,
                               nullptr) == KelvoOk) {
        uint32_t count = 0;
        for (uint32_t key : {0x4200u, 0u, 7u}) {
            // Only answers up to KelvoDefaultListSelected count as a selected list. Larger codes
            // skip that key.
            if (ext->SelectList(key, &count) > KelvoDefaultListSelected) continue;
            char text[300];
            for (int i = 0; i < 64; ++i) {
                uint32_t length = sizeof text;
                if (ext->NextString(text, &length) == KelvoNoMoreStrings) break;
            }
        }
    }

    RefPtr<KelvoArchList> arch;
    if (CreateKelvotainArchList(reinterpret_cast<void**>(arch.put()), &IKelvoArchList, container,
                                nullptr) == KelvoOk) {
        uint16_t count = 0, v = 0;
        // A null second output is passed on purpose, to reach that path.
        arch->GetHeaderValues(&v, nullptr);
        arch->Reset(&count);
        for (int i = 0; i < 64; ++i) {
            RefPtr<KelvoArchInfo> entry;
            const uint16_t code =
                arch->Next(&IKelvoArchInfo, reinterpret_cast<void**>(entry.put()));
            if (code == KelvoNoMoreEntries) break;
            // A non-final answer can come without an entry, so that entry is skipped instead of
            // dereferenced.
            if (!entry) continue;
            char text[16];
            uint32_t n = 0;
            entry->GetOptionName(text, sizeof text);
            entry->GetQualifier(text, sizeof text);
            entry->GetExtensionCount(&n);
            while (entry->NextExtension(text, sizeof text) != KelvoNoMoreStrings) {
            }
        }
    }
}

// Verifies every section, then opens the four names the writer can produce plus one name that is
// never written, and drains each one that opens. The list readers run last.
void ExerciseContainer(Kelvotainer* container, uint16_t piece) {
    container->VerifySections(nullptr);
    for (const char* name : {"data", "zdata", "extlist", "archinfo", "\x01"}) {
        RefPtr<KelvoStream> stream;
        if (container->OpenSection(name, stream.put()) == KelvoOk) Drain(stream.get(), piece);
    }
    ExerciseLists(container);
}

}  // namespace

// The first byte selects the mode and the piece size. The remaining bytes are the payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    MemoryFiles& files = MemoryFiles::Get();
    // Emptying the file set stops one input's parts from leaking into the next run.
    files.Clear();
    const uint8_t mode = data[0];
    const std::vector<uint8_t> payload(data + 1, data + size);
    // For example, modes 0 and 1 give 1, and mode 255 gives 1 + 127 * 97 = 12,320, which still
    // fits in a uint16_t.
    const uint16_t piece = static_cast<uint16_t>(1 + (mode >> 1) * 97);

    if (mode & 1) {
        // The bytes as section data: raw, scrambled, as a zlib stream claiming some size, and as
        // both list formats, over parts small enough that data crosses them.
        const uint32_t declared =
            payload.size() >= 2 ? (uint32_t(payload[0]) | uint32_t(payload[1]) << 8) * 16 : 1;
        std::vector<SectionInput> sections(4);
        sections[0].name = "data";
        sections[0].data = payload;
        sections[0].scramble = true;
        sections[0].mac = true;
        sections[1].name = "zdata";
        sections[1].data = payload;
        // Marking "zdata" as precompressed makes the payload pass for zlib data that inflates to
        // `declared` bytes.
        sections[1].compress = sections[1].precompressed = true;
        sections[1].uncompressedSize = declared;
        sections[2].name = "extlist";
        sections[2].data = payload;
        sections[3].name = "archinfo";
        sections[3].data = payload;
        sections[3].scramble = (mode & 2) != 0;
        ContainerLayout layout;
        // Parts range from 1024 to 1024 + 63 * 64 = 5056 bytes, small enough that section data
        // crosses part boundaries.
        layout.partSize = 1024 + (mode >> 2) * 64;
        // The writer can throw on a payload it cannot lay out. Such an input simply ends the run.
        try {
            files.PutParts(WriteContainer(sections, layout));
        } catch (const std::exception&) {
            return 0;
        }
    } else {
        // With bit 1 set the table's MAC is made right, so that the bytes reach the table parser.
        std::vector<uint8_t> part = payload;
        // The table length sits at bytes 28-31 and the MAC at bytes 32-35. The length counts 12
        // bytes ahead of the body at offset 36, so the MAC covers length - 12 bytes from there.
        if ((mode & 2) && part.size() >= 36) {
            const uint32_t length = uint32_t(part[28]) | uint32_t(part[29]) << 8 |
                                    uint32_t(part[30]) << 16 | uint32_t(part[31]) << 24;
            // Checking `length >= 12` first prevents unsigned wrap-around. The second test keeps
            // the MAC input inside the buffer.
            if (length >= 12 && length - 12 <= part.size() - 36) {
                KvmaaState mac;
                kvmaa_init(&mac, kMacKey);
                kvmaa_buffer(&mac, part.data() + 36, length - 12);
                const uint32_t value = kvmaa_finalise32(&mac);
                // The 32-bit MAC is stored little-endian into bytes 32-35.
                for (int i = 0; i < 4; ++i) part[32 + i] = static_cast<uint8_t>(value >> (8 * i));
            }
        }
        // vdl.dat gets the possibly corrected bytes. vdl.d02 holds the unchanged payload, giving
        // the reader a further file to open.
        files.Put(L"vdl.dat", part);
        files.Put(L"vdl.d02", payload);
    }

    {
        // The scope releases the container before the handle check below.
        RefPtr<Kelvotainer> container;
        if (CreateKelvotainer(reinterpret_cast<void**>(container.put()), &IKelvotainer, L"",
                              nullptr, nullptr, files.Access()) == KelvoOk) {
            ExerciseContainer(container.get(), piece);
        }
    }
    if (files.OpenHandles() != 0) __builtin_trap();  // a part file left open
    return 0;
}
