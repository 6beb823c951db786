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
    uint64_t matchOffset = MatchSession::kNoMatch;  // kNoMatch for a hash match
};

// What the scanner asks of its caller while it works. Answers are kNotifyContinue, kNotifySkip,
// kNotifyStop or a failure code.
class ScanCallbacks {
public:
    virtual ~ScanCallbacks() = default;
    // Offered for each archive member before it is read.
    virtual Code ShouldScan(const std::string& name) = 0;
    // kNotifyStop here ends the scan with the threats reported so far (so that the object can be
    // disinfected).
    virtual Code OnFinding(const Finding& finding) = 0;
    virtual Code OnError(const std::string& name, Code code) = 0;
    // Asked between chunks: kNotifyStop aborts the scan.
    virtual Code Poll() = 0;
};

struct ScanSettings {
    uint32_t archives = 0;     // archive types to walk (ArchiveType bits)
    bool pua = false;          // report threats that are PUAs
    bool secondaries = false;  // report PUAs marked secondary
    uint32_t maxDepth = 5;     // archives inside archives
    ArchiveLimits archiveLimits;
    size_t chunkBytes = 256 * 1024;
    uint64_t maxNestedInMemory = 16ull << 20;  // a nested archive is unpacked to memory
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
    Code ErrorFor(const std::string& name) const;

private:
    struct Walk;
    class ObjectMatch;
    Code ReportFindings(Walk& walk, const ObjectMatch& match, const std::string& name,
                        bool inArchive) const;
    Code ScanObject(Walk& walk, ByteReader& object, const std::string& name, bool inArchive,
                    uint32_t depth) const;
    Code WalkArchive(Walk& walk, ByteReader& object, const std::string& name, uint32_t depth) const;

    const Definitions& definitions_;
    const PatternSet& patterns_;
    HashIndex hashes_;
};

}  // namespace qmxi
