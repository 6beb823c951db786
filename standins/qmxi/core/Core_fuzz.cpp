// Arbitrary bytes as a definition source, as a scanned object (every archive type switched on:
// the seeds are small archives of each), and as the content of ZIP members; the scan must end
// with a code, never crash, hang or run away.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Archive.h"
#include "Disinfect.h"
#include "Scanner.h"
#include "TestZip.h"

namespace {

const char kFixed[] = R"(
threat "EICAR-Test-File"
  pattern @0 "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
end
threat "Zip.Marker"
  pattern "PK" 03 04 ?? ?? 08
  disinfect restore-from 0 2 4
  disinfect truncate-stored 6
end
threat "Hashed"
  sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
end
)";

struct Quiet : qmxi::ScanCallbacks {
    qmxi::Code ShouldScan(const std::string&) override { return qmxi::kNotifyContinue; }
    qmxi::Code OnFinding(const qmxi::Finding&) override { return qmxi::kNotifySkip; }
    qmxi::Code OnError(const std::string&, qmxi::Code) override { return qmxi::kNotifySkip; }
    qmxi::Code Poll() override { return qmxi::kNotifyContinue; }
};

class Buffer : public qmxi::WritableObject {
public:
    Buffer(const uint8_t* data, size_t size) : bytes_(data, data + size) {}
    uint64_t Size() const override { return bytes_.size(); }
    bool Read(uint64_t offset, void* out, size_t length, size_t* got) override {
        qmxi::MemoryReader reader(bytes_.data(), bytes_.size());
        return reader.Read(offset, out, length, got);
    }
    bool Write(uint64_t offset, const void* data, size_t length) override {
        if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
        std::memcpy(bytes_.data() + offset, data, length);
        return true;
    }
    bool Truncate(uint64_t length) override {
        if (length > bytes_.size()) return false;
        bytes_.resize(size_t(length));
        return true;
    }

private:
    std::vector<uint8_t> bytes_;
};

const qmxi::Definitions& Fixed() {
    static const qmxi::Definitions defs = [] {
        qmxi::Definitions d;
        std::string error;
        qmxi::ParseDefinitions(kFixed, sizeof(kFixed) - 1, d, error);
        return d;
    }();
    return defs;
}

void ScanWith(const qmxi::Definitions& defs, const std::vector<uint8_t>& object) {
    const qmxi::PatternSet patterns(defs);
    const qmxi::Scanner scanner(defs, patterns);
    qmxi::ScanSettings settings;
    settings.archives = qmxi::kAllArchiveTypes;
    settings.pua = settings.secondaries = true;
    // Bombs caught sooner, so that an input costs milliseconds.
    settings.archiveLimits.bombMinBytes = 1u << 20;
    settings.archiveLimits.maxTotalBytes = 8u << 20;
    settings.chunkBytes = 97;  // odd chunks: matches straddle them
    // Nested archives past a small bound go to the (memory) store, as large ones go to files.
    qmxi::testing::MemorySpillStore spill;
    settings.spill = &spill;
    settings.maxNestedInMemory = 64u << 10;
    Quiet quiet;
    qmxi::MemoryReader reader(object.data(), object.size());
    // Whatever the decoders took is given back: a count left behind would shrink what every
    // later scan on this thread may take.
    const uint64_t before = qmxi::DecoderMemoryInUse();
    scanner.Scan(reader, "fuzz", settings, quiet);
    if (qmxi::DecoderMemoryInUse() != before) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return 0;
    const std::vector<uint8_t> bytes(data, data + size);

    qmxi::Definitions parsed;
    std::string error;
    if (qmxi::ParseDefinitions(reinterpret_cast<const char*>(data), size, parsed, error) &&
        !parsed.threats.empty()) {
        ScanWith(parsed, bytes);
        for (const qmxi::Threat& t : parsed.threats) {
            Buffer object(data, size);
            // Any answer will do: the fuzzer looks for crashes and leaks, not for a result.
            (void)qmxi::Disinfect(t, size / 2, object);
        }
    }

    ScanWith(Fixed(), bytes);
    if (size > 0 && data[0] == 'Z') {
        // The rest as members of a real archive, stored and deflated, and nested.
        const std::vector<uint8_t> body(data + 1, data + size);
        const std::vector<uint8_t> zip =
            qmxi::testing::BuildZip({{"a.com", body, true}, {"b.zip", body, false}});
        ScanWith(Fixed(), zip);
        ScanWith(Fixed(), qmxi::testing::BuildZip({{"n.zip", zip}}));
    }
    for (const qmxi::Threat& t : Fixed().threats) {
        Buffer object(data, size);
        (void)qmxi::Disinfect(t, size / 3, object);
    }
    return 0;
}
