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
    bool stopped = false;  // at a finding, so that it can be disinfected
    Code stop = kOk;       // what a poll answered when it ended the scan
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
    // `whole`: everything the object holds was fed. A hash says nothing of a part.
    void Finish(bool whole = true) {
        session_.Finish();
        if (hash_ && whole) digest_ = hash_->Final();
        if (!sizeKnown_) size_ = fed_;
    }
    uint64_t Fed() const { return fed_; }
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
                             bool inArchive, bool rewritable) const {
    for (size_t t : match.Matched()) {
        const Threat& threat = definitions_.threats[t];
        if (!Wanted(t, walk.settings) || match.Size() < threat.minSize ||
            match.Size() > threat.maxSize) {
            continue;
        }
        const uint64_t offset = match.MatchOffset(t);
        walk.found = true;
        const Code answer =
            walk.callbacks.OnFinding(Finding{t, name, inArchive, rewritable, offset});
        if (answer == kNotifyStop) {
            walk.stopped = true;
            return kAborted;
        }
        if (Failed(answer)) return answer;
    }
    return kOk;
}

namespace {

// Whether the object ends with a zip's end record, wherever the zip starts in it (after a
// self-extracting program, for instance). `last` holds the object's last `lastBytes` bytes when
// it was read to its end; otherwise, or when they are too few, the end is read again.
bool EndsWithZip(ByteReader& object, const uint8_t* last, size_t lastBytes) {
    const uint64_t size = object.Size();
    const size_t want = size_t(std::min<uint64_t>(size, kZipEndSearchBytes));
    std::vector<uint8_t> tail;
    if (last == nullptr || lastBytes < want) {
        tail.resize(want);
        if (!ReadExact(object, size - want, tail.data(), want)) return false;
        last = tail.data();
        lastBytes = want;
    }
    ZipEnd end;
    return FindZipEnd(last + (lastBytes - want), want, size - want, end);
}

}  // namespace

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
    bool readToEnd = size == 0;
    size_t lastBytes = 0;  // in `chunk`, the last read
    for (uint64_t offset = 0; offset < size;) {
        if (Code c = Carry(walk.callbacks.Poll()); c != kOk) return c;
        size_t got = 0;
        if (!object.ReadInto(offset, chunk, want, &got)) return kScanFailed;
        if (got == 0) break;  // the object shrank while it was read
        if (head.size() < kArchiveHeadBytes) {
            head.insert(head.end(), chunk.data(),
                        chunk.data() + std::min(got, kArchiveHeadBytes - head.size()));
        }
        match.Feed(chunk.data(), got);
        offset += got;
        lastBytes = got;
        readToEnd = offset == size;
    }
    match.Finish();

    if (Code c = ReportFindings(walk, match, name, inArchive); c != kOk) return c;

    const uint32_t archives = walk.settings.archives;
    if (ArchiveTypesOf(head.data(), head.size(), archives) != 0 ||
        ((archives & kArchiveZip) != 0 && size > 0 &&
         EndsWithZip(object, readToEnd ? chunk.data() : nullptr, lastBytes))) {
        return WalkArchive(walk, object, name, depth, true);
    }
    return kOk;
}

namespace {

// A copy of a member that may itself be an archive, so that its own members can be walked: in
// memory up to a bound, past it in a temporary file. It lets go of a member whose first bytes
// show no archive.
class NestedCopy {
public:
    NestedCopy(const ScanSettings& settings) : settings_(settings) {}

    void Add(const uint8_t* data, size_t length) {
        if (!wanted_) return;
        if (file_) {
            Keep(file_->Append(data, length));
            return;
        }
        memory_.insert(memory_.end(), data, data + length);
        if (memory_.size() >= kArchiveHeadBytes && !MayBeArchive()) {
            Drop();
        } else if (memory_.size() > settings_.maxNestedInMemory) {
            Code why = kBadTempFolder;
            if (settings_.spill != nullptr) file_ = settings_.spill->Create(why);
            Keep(file_ ? file_->Append(memory_.data(), memory_.size()) : why);
            std::vector<uint8_t>().swap(memory_);
        }
    }
    // Whether the member, read to its end, looks like an archive of an enabled type.
    bool MayBeArchive() const {
        if (file_) return true;  // it looked like one when it was moved
        return ArchiveTypesOf(memory_.data(), std::min(memory_.size(), kArchiveHeadBytes),
                              settings_.archives) != 0;
    }
    bool Kept() const { return wanted_; }
    // Why a member that looked like an archive could not be kept, or kOk.
    Code Failure() const { return failure_; }
    ByteReader& Reader() {
        if (file_) return *file_;
        memoryReader_.emplace(memory_.data(), memory_.size());
        return *memoryReader_;
    }

private:
    void Keep(Code appended) {
        if (appended == kOk) return;
        failure_ = appended;
        Drop();
    }
    void Drop() {
        wanted_ = false;
        file_.reset();
        std::vector<uint8_t>().swap(memory_);
    }

    const ScanSettings& settings_;
    bool wanted_ = true;
    Code failure_ = kOk;
    std::vector<uint8_t> memory_;
    std::unique_ptr<SpillFile> file_;
    std::optional<MemoryReader> memoryReader_;
};

}  // namespace

Code Scanner::WalkArchive(Walk& walk, ByteReader& object, const std::string& name, uint32_t depth,
                          bool rewritable) const {
    const ScanSettings& settings = walk.settings;
    // Every block the archive reads or decodes is a moment to honour a stop.
    auto keepGoing = [&walk] {
        walk.stop = Carry(walk.callbacks.Poll());
        return walk.stop == kOk;
    };
    ArchiveReader archive(object, name, settings.archives, settings.archiveLimits, walk.budget,
                          keepGoing);
    for (;;) {
        ArchiveMember entry;
        bool atEnd = false;
        if (Code code = archive.Next(entry, atEnd); code != kOk) {
            if (walk.stop != kOk) return walk.stop;
            return Carry(walk.callbacks.OnError(name, code));
        }
        if (atEnd) return kOk;
        // More entries than a real archive holds: built to wear the scan out.
        if (archive.EntriesRead() > settings.archiveLimits.maxEntries) {
            return Carry(walk.callbacks.OnError(name, kZipBomb));
        }
        if (!entry.hasData) continue;
        const std::string memberName = name + "->" + entry.name;

        const Code offer = walk.callbacks.ShouldScan(memberName);
        if (offer == kNotifySkip) continue;
        if (Code c = Carry(offer); c != kOk) return c;
        if (Code rule = ErrorFor(memberName); rule != 0) {
            if (Code c = Carry(walk.callbacks.OnError(memberName, rule)); c != kOk) return c;
            continue;
        }

        // The member is matched as it unpacks; one that may itself be an archive is also kept.
        ObjectMatch match(patterns_, hashes_,
                          entry.sizeKnown ? std::optional<uint64_t>(entry.size) : std::nullopt);
        NestedCopy nested(settings);
        const Code read = archive.ReadMember(entry, [&](const uint8_t* data, size_t length) {
            nested.Add(data, length);
            match.Feed(data, length);
            return true;
        });
        if (walk.stop != kOk) return walk.stop;
        // What was unpacked is matched even when the member then failed a check (a CRC, a
        // limit): the bytes are what an extractor would have written out.
        match.Finish(read == kOk || (entry.sizeKnown && match.Fed() == entry.size));
        const bool memberRewritable = rewritable && archive.Rewritable();
        if (Code c = ReportFindings(walk, match, memberName, true, memberRewritable); c != kOk)
            return c;
        if (read != kOk) {
            if (Code c = Carry(walk.callbacks.OnError(memberName, read)); c != kOk) return c;
            // The rest of a bomb is not worth reading, and a broken stream cannot be read on.
            if (read == kZipBomb || archive.Broken()) return kOk;
            continue;
        }

        if (!nested.Kept()) {
            // It looked like an archive, but there was nowhere to keep it.
            if (nested.Failure() != kOk) {
                if (Code c = Carry(walk.callbacks.OnError(memberName, nested.Failure())); c != kOk)
                    return c;
            }
            continue;
        }
        if (!nested.MayBeArchive()) continue;
        if (depth + 1 >= settings.maxDepth) {
            if (Code c = Carry(walk.callbacks.OnError(memberName, kNestedTooDeep)); c != kOk) {
                return c;
            }
            continue;
        }
        if (Code c = WalkArchive(walk, nested.Reader(), memberName, depth + 1, memberRewritable);
            c != kOk)
            return c;
    }
}

}  // namespace qmxi
