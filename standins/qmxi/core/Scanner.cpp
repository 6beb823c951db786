#include "Scanner.h"

#include <algorithm>
#include <optional>

namespace qmxi {

struct Scanner::Walk {
    const ScanSettings& settings;
    ScanCallbacks& callbacks;
    std::vector<uint8_t>& chunk;
    uint64_t budget;
    bool found = false;
    bool stopped = false;
};

// Patterns and, when a hash signature could apply to an object of this size, SHA-256, fed with
// the same chunks. An archive member whose size the archive does not declare (a compressed
// file's content) is hashed whenever there are hash signatures; its size is what was fed.
class Scanner::ObjectMatch {
public:
    ObjectMatch(const PatternSet& patterns, const HashIndex& hashes, std::optional<uint64_t> size)
        : session_(patterns),
          hashes_(hashes),
          size_(size.value_or(0)),
          sizeKnown_(size.has_value()) {
        if (size ? hashes.NeedsDigest(*size) : !hashes.Empty()) hash_.emplace();
    }
    void Feed(const uint8_t* data, size_t length) {
        session_.Feed(data, length);
        if (hash_) hash_->Update(data, length);
        fed_ += length;
    }
    void Finish() {
        session_.Finish();
        if (hash_) digest_ = hash_->Final();
        if (!sizeKnown_) size_ = fed_;
    }
    // The threats a pattern or a hash signature matched, ascending, each once.
    std::vector<size_t> Matched() const {
        std::vector<size_t> threats = session_.MatchedThreats();
        if (digest_) {
            hashes_.Find(size_, *digest_, threats);
            std::sort(threats.begin(), threats.end());
            threats.erase(std::unique(threats.begin(), threats.end()), threats.end());
        }
        return threats;
    }
    // Where the threat's patterns matched first; kNoMatch when only a hash matched.
    uint64_t MatchOffset(size_t threat) const { return session_.MatchOffset(threat); }
    uint64_t Size() const { return size_; }

private:
    MatchSession session_;
    const HashIndex& hashes_;
    uint64_t size_;
    bool sizeKnown_;
    uint64_t fed_ = 0;
    std::optional<Sha256> hash_;
    std::optional<Sha256Digest> digest_;
};

namespace {

std::string LastComponent(const std::string& name) {
    const size_t cut = name.find_last_of("\\/>");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

// Maps a callback answer to: continue (kOk), or the code that ends the scan.
Code Carry(Code answer) {
    if (answer == kNotifyStop) return kAborted;
    if (Failed(answer)) return answer;
    return kOk;
}

}  // namespace

bool Scanner::Wanted(size_t threat, const ScanSettings& settings) const {
    const PuaInfo& pua = definitions_.threats[threat].pua;
    if (pua.kind == 0) return true;
    return settings.pua && (!pua.secondary || settings.secondaries);
}

Code Scanner::ErrorFor(const std::string& name) const {
    const std::string file = LastComponent(name);
    for (const ErrorRule& rule : definitions_.errorRules) {
        if (WildcardMatch(rule.namePattern, file)) return rule.code;
    }
    return 0;
}

ScanOutcome Scanner::Scan(ByteReader& object, const std::string& name, const ScanSettings& settings,
                          ScanCallbacks& callbacks, std::vector<uint8_t>* buffer) const {
    std::vector<uint8_t> own;
    Walk walk{settings, callbacks, buffer != nullptr ? *buffer : own,
              settings.archiveLimits.maxTotalBytes};
    ScanOutcome outcome;
    const Code code = ScanObject(walk, object, name, false, 0);
    outcome.stoppedAtFinding = walk.stopped;
    if (walk.stopped) {
        outcome.code = kThreatsFound;
    } else if (code != kOk) {
        outcome.code = code;
    } else {
        outcome.code = walk.found ? kThreatsFound : kOk;
    }
    return outcome;
}

// Hands every wanted threat the object matched to the caller. kOk to go on; kAborted when the
// caller asked to stop at a finding; a failure the caller answered ends the scan too.
Code Scanner::ReportFindings(Walk& walk, const ObjectMatch& match, const std::string& name,
                             bool inArchive) const {
    for (size_t t : match.Matched()) {
        const Threat& threat = definitions_.threats[t];
        if (!Wanted(t, walk.settings) || match.Size() < threat.minSize ||
            match.Size() > threat.maxSize) {
            continue;
        }
        const uint64_t offset = match.MatchOffset(t);
        walk.found = true;
        const Code answer = walk.callbacks.OnFinding(Finding{t, name, inArchive, offset});
        if (answer == kNotifyStop) {
            walk.stopped = true;
            return kAborted;
        }
        if (Failed(answer)) return answer;
    }
    return kOk;
}

// kOk to go on; any other code ends the whole scan.
Code Scanner::ScanObject(Walk& walk, ByteReader& object, const std::string& name, bool inArchive,
                         uint32_t depth) const {
    const uint64_t size = object.Size();
    ObjectMatch match(patterns_, hashes_, size);
    // A small object needs no more buffer than its own size.
    const size_t want =
        size_t(std::min<uint64_t>(walk.settings.chunkBytes, std::max<uint64_t>(size, 1)));
    std::vector<uint8_t>& chunk = walk.chunk;
    if (chunk.size() < want) chunk.resize(want);
    std::vector<uint8_t> head;  // the first bytes, which tell an archive
    for (uint64_t offset = 0; offset < size;) {
        if (Code c = Carry(walk.callbacks.Poll()); c != kOk) return c;
        size_t got = 0;
        if (!object.Read(offset, chunk.data(), want, &got)) return kScanFailed;
        if (got == 0) break;  // the object shrank while it was read
        if (head.size() < kArchiveHeadBytes) {
            head.insert(head.end(), chunk.data(),
                        chunk.data() + std::min(got, kArchiveHeadBytes - head.size()));
        }
        match.Feed(chunk.data(), got);
        offset += got;
    }
    match.Finish();

    if (Code c = ReportFindings(walk, match, name, inArchive); c != kOk) return c;

    if (ArchiveTypesOf(head.data(), head.size(), walk.settings.archives) != 0) {
        return WalkArchive(walk, object, name, depth);
    }
    return kOk;
}

Code Scanner::WalkArchive(Walk& walk, ByteReader& object, const std::string& name,
                          uint32_t depth) const {
    const ScanSettings& settings = walk.settings;
    ArchiveReader archive(object, name, settings.archives);
    for (;;) {
        ArchiveMember entry;
        bool atEnd = false;
        if (Code code = archive.Next(entry, atEnd); code != kOk) {
            return Carry(walk.callbacks.OnError(name, code));
        }
        if (atEnd) return kOk;
        // More entries than a real archive holds: built to wear the scan out.
        if (archive.EntriesRead() > settings.archiveLimits.maxEntries) {
            return Carry(walk.callbacks.OnError(name, kZipBomb));
        }
        if (!entry.regular) continue;
        const std::string memberName = name + "->" + entry.name;

        const Code offer = walk.callbacks.ShouldScan(memberName);
        if (offer == kNotifySkip) continue;
        if (Code c = Carry(offer); c != kOk) return c;
        if (Code rule = ErrorFor(memberName); rule != 0) {
            if (Code c = Carry(walk.callbacks.OnError(memberName, rule)); c != kOk) return c;
            continue;
        }

        // The member is matched as it unpacks; one that may itself be an archive is also kept in
        // memory (within a limit) so that its own members can be walked.
        ObjectMatch match(patterns_, hashes_,
                          entry.sizeKnown ? std::optional<uint64_t>(entry.size) : std::nullopt);
        std::vector<uint8_t> nested;
        bool nestedCandidate = !entry.sizeKnown || entry.size <= settings.maxNestedInMemory;
        auto mayBeArchive = [&] {
            return ArchiveTypesOf(nested.data(), std::min(nested.size(), kArchiveHeadBytes),
                                  settings.archives) != 0;
        };
        Code stop = kOk;
        auto sink = [&](const uint8_t* data, size_t length) {
            if (nestedCandidate) {
                nested.insert(nested.end(), data, data + length);
                if (nested.size() > settings.maxNestedInMemory ||
                    (nested.size() >= kArchiveHeadBytes && !mayBeArchive())) {
                    nestedCandidate = false;
                    std::vector<uint8_t>().swap(nested);
                }
            }
            match.Feed(data, length);
            if (Code c = Carry(walk.callbacks.Poll()); c != kOk) {
                stop = c;
                return false;
            }
            return true;
        };
        const Code read = archive.ReadMember(entry, settings.archiveLimits, walk.budget, sink);
        if (stop != kOk) return stop;
        if (read != kOk) {
            if (Code c = Carry(walk.callbacks.OnError(memberName, read)); c != kOk) return c;
            // The rest of a bomb is not worth reading, and a broken stream cannot be read on.
            if (read == kZipBomb || archive.Broken()) return kOk;
            continue;
        }
        match.Finish();

        if (Code c = ReportFindings(walk, match, memberName, true); c != kOk) return c;

        if (nestedCandidate && mayBeArchive()) {
            if (depth + 1 >= settings.maxDepth) {
                if (Code c = Carry(walk.callbacks.OnError(memberName, kNestedTooDeep)); c != kOk) {
                    return c;
                }
                continue;
            }
            MemoryReader inner(nested.data(), nested.size());
            if (Code c = WalkArchive(walk, inner, memberName, depth + 1); c != kOk) return c;
        }
    }
}

}  // namespace qmxi
