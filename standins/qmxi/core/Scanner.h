// Scanning one object against the definitions: one pass of the pattern matcher (and SHA-256
// when a hash signature could apply) over the object read in bounded chunks, then, for an
// archive of a type switched on, each member in turn, nested archives included, up to a depth
// limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Archive.h"
#include "ByteReader.h"
#include "Definitions.h"
#include "HashIndex.h"
#include "PatternMatcher.h"
#include "QmxiCodes.h"

namespace qmxi {

struct Finding {
    size_t threat = 0;
    std::string location;  // the object's name; "archive->member" inside an archive
    bool inArchive = false;
    // Inside an archive that can be written again without the member (ArchiveRewrite.h), as can
    // every archive it is nested in.
    bool rewritable = false;
    uint64_t matchOffset = MatchSession::kNoMatch;  // kNoMatch for a hash match
};

// What the scanner asks of its caller while it works. Answers are kNotifyContinue, kNotifySkip,
// kNotifyStop or a failure code.
class ScanCallbacks {
public:
    virtual ~ScanCallbacks() = default;
    // Offered for each archive member before it is read.
    [[nodiscard]] virtual Code ShouldScan(const std::string& name) = 0;
    // kNotifyStop here ends the scan with the threats reported so far (so that the object can be
    // disinfected).
    [[nodiscard]] virtual Code OnFinding(const Finding& finding) = 0;
    [[nodiscard]] virtual Code OnError(const std::string& name, Code code) = 0;
    // Asked between chunks: kNotifyStop aborts the scan.
    [[nodiscard]] virtual Code Poll() = 0;
};

// A temporary file of the caller's, where a nested archive too large to hold in memory is kept
// while its own members are walked.
class SpillFile : public ByteReader {
public:
    // Adds bytes at the end: kOk, or why not (kOutOfDiskSpace, kScanFailed).
    [[nodiscard]] virtual Code Append(const uint8_t* data, size_t length) = 0;
};

class SpillStore {
public:
    virtual ~SpillStore() = default;
    // A new, empty file, gone once released; none, with `why` (kBadTempFolder), when no file
    // can be made.
    virtual std::unique_ptr<SpillFile> Create(Code& why) = 0;
};

struct ScanSettings {
    uint32_t archives = 0;     // archive types to walk (ArchiveType bits)
    bool pua = false;          // report threats that are PUAs
    bool secondaries = false;  // report PUAs marked secondary
    uint32_t maxDepth = 5;     // archives inside archives
    ArchiveLimits archiveLimits;
    size_t chunkBytes = 256 * 1024;
    // A nested archive is unpacked to memory up to this size, and past it to a file of `spill`
    // (its bytes count against the archive limits as they unpack). Without a store, one larger
    // than this is reported as not checked (kBadTempFolder).
    uint64_t maxNestedInMemory = 16ull << 20;
    SpillStore* spill = nullptr;
};

// Result of a scan: kOk (clean), kThreatsFound, kAborted (stopped by a poll or ShouldScan),
// kScanFailed (the object could not be read), or a callback's failure code.
struct ScanOutcome {
    Code code = kOk;
    bool stoppedAtFinding = false;
};

class Scanner {
public:
    Scanner(const Definitions& definitions, const PatternSet& patterns)
        : definitions_(definitions), patterns_(patterns), hashes_(definitions) {}

    // `buffer`, when given, holds the chunks read and is kept by the caller from one object to
    // the next: a fresh quarter megabyte for every file costs more than reading a small file.
    ScanOutcome Scan(ByteReader& object, const std::string& name, const ScanSettings& settings,
                     ScanCallbacks& callbacks, std::vector<uint8_t>* buffer = nullptr) const;

    // Whether a threat is reported under the settings (PUAs only when asked for).
    bool Wanted(size_t threat, const ScanSettings& settings) const;

    // The error rule for an object name (its last path component), or 0.
    [[nodiscard]] Code ErrorFor(const std::string& name) const;

private:
    struct Walk;
    class ObjectMatch;
    [[nodiscard]] Code ReportFindings(Walk& walk, const ObjectMatch& match,
                                      const std::string& name, bool inArchive,
                                      bool rewritable = false) const;
    [[nodiscard]] Code ScanObject(Walk& walk, ByteReader& object, const std::string& name,
                                  bool inArchive, uint32_t depth) const;
    // `rewritable`: the archives this one is nested in can all be written again.
    [[nodiscard]] Code WalkArchive(Walk& walk, ByteReader& object, const std::string& name,
                                   uint32_t depth, bool rewritable) const;

    const Definitions& definitions_;
    const PatternSet& patterns_;
    HashIndex hashes_;
};

}  // namespace qmxi
