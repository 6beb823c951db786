#include "Scanner.h"

#include <algorithm>
#include <optional>

namespace qmxi {

struct Scanner::Walk {
    const ScanSettings& settings;
    ScanCallbacks& callbacks;
    uint64_t budget;
    bool found = false;
    bool stopped = false;
};

// Patterns and, when a hash signature could apply to an object of this size, SHA-256, fed with
// the same chunks.
class Scanner::ObjectMatch {
public:
    ObjectMatch(const PatternSet& patterns, const HashIndex& hashes, uint64_t size)
        : session_(patterns), hashes_(hashes), size_(size) {
        if (hashes.NeedsDigest(size)) hash_.emplace();
    }
    void Feed(const uint8_t* data, size_t length) {
        session_.Feed(data, length);
        if (hash_) hash_->Update(data, length);
    }
    void Finish() {
        session_.Finish();
        if (hash_) digest_ = hash_->Final();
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

ScanOutcome Scanner::Scan(ByteReader& object, const std::string& name,
                          const ScanSettings& settings, ScanCallbacks& callbacks) const {
    Walk walk{settings, callbacks, settings.zipLimits.maxTotalBytes};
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
        if (!Wanted(t, walk.settings) || match.Size() < threat.minSize || match.Size() > threat.maxSize) {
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
    std::vector<uint8_t> chunk(size_t(std::min<uint64_t>(walk.settings.chunkBytes, std::max<uint64_t>(size, 1))));
    for (uint64_t offset = 0; offset < size;) {
        if (Code c = Carry(walk.callbacks.Poll()); c != kOk) return c;
        size_t got = 0;
        if (!object.Read(offset, chunk.data(), chunk.size(), &got)) return kScanFailed;
        if (got == 0) break;  // the object shrank while it was read
        match.Feed(chunk.data(), got);
        offset += got;
    }
    match.Finish();

    if (Code c = ReportFindings(walk, match, name, inArchive); c != kOk) return c;

    if (walk.settings.zip && ZipArchive::LooksLikeZip(object)) {
        return WalkArchive(walk, object, name, depth);
    }
    return kOk;
}

Code Scanner::WalkArchive(Walk& walk, ByteReader& object, const std::string& name,
                          uint32_t depth) const {
    ZipArchive zip(object);
    if (Code code = zip.Open(); code != kOk) return Carry(walk.callbacks.OnError(name, code));
    const uint32_t count = std::min<uint32_t>(zip.EntryCount(), walk.settings.zipLimits.maxEntries);
    for (uint32_t i = 0; i < count; ++i) {
        ZipEntry entry;
        if (Code code = zip.NextEntry(entry); code != kOk) {
            return Carry(walk.callbacks.OnError(name, code));
        }
        if (entry.IsFolder()) continue;
        const std::string memberName = name + "->" + entry.name;

        const Code offer = walk.callbacks.ShouldScan(memberName);
        if (offer == kNotifySkip) continue;
        if (Code c = Carry(offer); c != kOk) return c;
        if (Code rule = ErrorFor(memberName); rule != 0) {
            if (Code c = Carry(walk.callbacks.OnError(memberName, rule)); c != kOk) return c;
            continue;
        }

        // The member is matched as it inflates; one that is itself an archive is also kept in
        // memory (within a limit) so that its own members can be walked.
        ObjectMatch match(patterns_, hashes_, entry.uncompressedSize);
        std::vector<uint8_t> nested;
        bool nestedCandidate = walk.settings.zip &&
                               entry.uncompressedSize <= walk.settings.maxNestedInMemory;
        Code stop = kOk;
        auto sink = [&](const uint8_t* data, size_t length) {
            if (nestedCandidate) {
                nested.insert(nested.end(), data, data + length);
                if (nested.size() >= 4) {
                    MemoryReader head(nested.data(), nested.size());
                    if (!ZipArchive::LooksLikeZip(head)) {
                        nestedCandidate = false;
                        std::vector<uint8_t>().swap(nested);
                    }
                }
            }
            match.Feed(data, length);
            if (Code c = Carry(walk.callbacks.Poll()); c != kOk) {
                stop = c;
                return false;
            }
            return true;
        };
        const Code read = zip.ReadMember(entry, walk.settings.zipLimits, walk.budget, sink);
        if (stop != kOk) return stop;
        if (read != kOk) {
            if (Code c = Carry(walk.callbacks.OnError(memberName, read)); c != kOk) return c;
            if (read == kZipBomb) return kOk;  // the rest of this archive is not worth reading
            continue;
        }
        match.Finish();

        if (Code c = ReportFindings(walk, match, memberName, true); c != kOk) return c;

        if (nestedCandidate && nested.size() >= 4) {
            if (depth + 1 >= walk.settings.maxDepth) {
                if (Code c = Carry(walk.callbacks.OnError(memberName, kNestedTooDeep)); c != kOk) {
                    return c;
                }
                continue;
            }
            MemoryReader inner(nested.data(), nested.size());
            if (Code c = WalkArchive(walk, inner, memberName, depth + 1); c != kOk) return c;
        }
    }
    return kOk;
}

}  // namespace qmxi
