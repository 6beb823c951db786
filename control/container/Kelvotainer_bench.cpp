// Reads a 64 MiB section that is compressed, scrambled and MAC-checked through a container
// stream and prints the throughput beside zlib's own inflate of the same data, which is the
// limit the stream can approach.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "KelvoMemoryFiles.h"
#include "KelvoWriter.h"
#include "Kelvotainer.h"
#include "RefPtr.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time since `since` in seconds. It uses the monotonic steady clock, so adjustments to the
// system clock cannot distort the rates.
double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

int main() {
    using namespace kelvo;
    // 64 << 20 is 67,108,864 bytes.
    constexpr size_t kSize = 64u << 20;
    // Signature-like data: compressible, not trivially so.
    std::vector<uint8_t> data(kSize);
    // A xorshift32 generator using shifts 13, 17 and 5. The seed must not be zero, because a zero
    // state stays zero forever.
    uint32_t s = 12345;
    for (size_t i = 0; i < kSize; ++i) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        // If bit 8 or bit 9 of the state is set, which happens on about three draws in four, the
        // byte comes from the 29-character text at position i mod 29. Otherwise it is the top byte
        // of the state.
        data[i] = (s & 0x300) ? static_cast<uint8_t>("EICAR-STANDARD-ANTIVIRUS-TEST"[i % 29])
                              : static_cast<uint8_t>(s >> 24);
    }

    SectionInput section;
    section.name = "bench";
    section.data = data;
    section.compress = section.scramble = section.mac = true;
    ContainerLayout layout;
    // The largest int32 is used as the part size, so the 64 MiB section is not split across parts.
    layout.partSize = 0x7FFFFFFF;
    const auto parts = WriteContainer({section}, layout);
    // The parts go into the in-memory file set. CreateKelvotainer later reads them back through
    // MemoryFiles::Get().Access().
    MemoryFiles::Get().PutParts(parts);

    // zlib alone: the compressed bytes in memory, inflated through a 4096-byte output buffer.
    uLongf packedSize = compressBound(static_cast<uLong>(kSize));
    std::vector<uint8_t> packed(packedSize);
    // compress2 overwrites packedSize with the real compressed length. That length is printed as
    // "stored" and is also the basis of the verify rate.
    compress2(packed.data(), &packedSize, data.data(), static_cast<uLong>(kSize),
              Z_BEST_COMPRESSION);
    std::printf("section: %zu bytes, stored %lu bytes\n", kSize,
                static_cast<unsigned long>(packedSize));

    auto start = Clock::now();
    z_stream z{};
    inflateInit(&z);
    z.next_in = packed.data();
    z.avail_in = static_cast<uInt>(packedSize);
    uint8_t out[4096];
    size_t total = 0;
    int result = Z_OK;
    // The loop stops at the first answer other than Z_OK: Z_STREAM_END at the end of the data, or
    // an error. `total` shows how far inflation got.
    while (result == Z_OK) {
        z.next_out = out;
        z.avail_out = sizeof out;
        result = inflate(&z, Z_NO_FLUSH);
        // The bytes produced by this call are the buffer size minus the output space left over.
        total += sizeof out - z.avail_out;
    }
    inflateEnd(&z);
    const double zlibSeconds = Seconds(start);

    start = Clock::now();
    veltrin::RefPtr<Kelvotainer> container;
    if (CreateKelvotainer(reinterpret_cast<void**>(container.put()), &IKelvotainer, L"", nullptr,
                          nullptr, MemoryFiles::Get().Access()) != KelvoOk) {
        std::fprintf(stderr, "container did not open\n");
        return 1;
    }
    // The verify timer starts before CreateKelvotainer, so opening the container counts toward the
    // verify rate.
    const uint16_t verified = container->VerifySections("bench");
    const double verifySeconds = Seconds(start);

    start = Clock::now();
    veltrin::RefPtr<KelvoStream> stream;
    container->OpenSection("bench", stream.put());
    std::vector<uint8_t> buffer(0x8000);
    size_t streamed = 0;
    bool same = true;
    // Read answers 0 at the end of the section and 0xFFFF on failure, and either one ends the
    // loop.
    for (uint16_t got; (got = stream->Read(buffer.data(), 0x8000)) != 0 && got != 0xFFFF;) {
        // After the first mismatch, short-circuiting skips every later comparison.
        same = same && std::equal(buffer.begin(), buffer.begin() + got, data.begin() + streamed);
        streamed += got;
    }
    const double streamSeconds = Seconds(start);

    // Megabytes in millions of bytes: 67.108864.
    const double mb = kSize / 1e6;
    std::printf("zlib inflate alone:              %8.1f MB/s (%zu bytes)\n", mb / zlibSeconds,
                total);
    std::printf("container stream read:           %8.1f MB/s (%zu bytes, %s)\n", mb / streamSeconds,
                streamed, same && streamed == kSize ? "identical" : "DIFFERENT");
    std::printf("VerifySections (unscramble+MAC): %8.1f MB/s of stored data (code %u)\n",
                packedSize / 1e6 / verifySeconds, verified);
    // The exit status is 0 only when every byte came back identical and verification answered
    // KelvoOk.
    return same && streamed == kSize && verified == KelvoOk ? 0 : 1;
}
