// Writing an archive again without its infected members, so that everything else it holds is
// kept: the same format and compression (ZIP, TAR plain or under gzip, bzip2 or xz, 7z, cpio),
// every other entry in its place with its name, times and attributes, and its data unchanged.
// A member that is itself an archive holding an infected member is written again first, inside
// out. The rewrite reads under the scan's limits. Pure code (no Win32): it builds natively for
// the sanitizers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ByteReader.h"
#include "QmxiCodes.h"
#include "Scanner.h"

namespace qmxi {

// Where a rewritten archive goes, front to back.
class ArchiveSink {
public:
    virtual ~ArchiveSink() = default;
    // kOk, or why the bytes could not be kept (kOutOfDiskSpace, kScanFailed, kOutOfMemory).
    virtual Code Append(const uint8_t* data, size_t length) = 0;
};

// The members to leave out, by the names the scanner reports them under ("a.zip->x.com",
// "a.tar.gz->inner.zip->x.com"), each with the threat found in it.
using MembersToDrop = std::map<std::string, size_t>;

// What a rewrite left out (the names of the members, in archive order) and how many members with
// data it kept in the archive itself (nested ones not counted).
struct RewriteResult {
    std::vector<std::string> removed;
    size_t kept = 0;
};

// Writes the archive `object`, named `name` as the scanner names it, again to `out` without the
// members of `drop`; `result` says what went and what stayed. `settings`
// gives the archive types to open, the limits, the nesting depth and where a large nested archive
// is kept. kOk; or why not: kFormatNotSupported (no writer for the format or its compression, in
// this archive or a nested one that must be written again), kPasswordProtected (an encrypted
// member, which cannot be copied without its password), kZipBomb, kNestedTooDeep, kOutOfMemory,
// kCorrupt, kAborted (`keepGoing` said no), kScanFailed or a sink's failure. Nothing is written
// to `out` on which a caller may rely after a failure.
Code RewriteArchive(ByteReader& object, const std::string& name, const MembersToDrop& drop,
                    const ScanSettings& settings, ArchiveSink& out,
                    const std::function<bool()>& keepGoing, RewriteResult& result);

// The part of a member's scanner name below the outermost archive ("inner.zip->x.com" for
// "a.tar.gz->inner.zip->x.com"), and the outermost archive's name.
std::string MemberPart(const std::string& location, const std::string& archiveName);

}  // namespace qmxi
