/*
 * Compiles every threat's patterns into fixed records plus a shared buffer of bytes and masks.
 * Each pattern gets a key, the window of its rarest literal bytes: 8-byte keys go into a wide
 * index and 3-byte keys into a narrow one. A session scans each piece it is fed through both
 * indexes: gram filter, then key bitmap, then hash table, then a byte-for-byte check. It records
 * the earliest confirmed start for each threat. Keys and candidates that run past a piece wait,
 * and are finished against the next piece using the saved tail bytes.
 */
#include "PatternMatcher.h"

#include <algorithm>
#include <cstring>

namespace qmxi {
namespace {

constexpr unsigned kWideKey = 8;
constexpr unsigned kWideGram = 4;
// A stride of 5 puts exactly one gram position in offsets 0 to 4 of any 8-byte run, and a 4-byte
// gram starting there still ends inside the key.
constexpr unsigned kWideStride = kWideKey - kWideGram + 1;
constexpr unsigned kNarrowKey = 3;

// Two hashes of a gram: the filter is a Bloom filter with two probes per gram, which at the same
// size wakes far less often than one probe would.
uint32_t GramHash(uint32_t gram) { return gram * 0x9E3779B1u; }
// The scan requires both probes' bits to be set, so a gram wakes the filter only when both filter
// bytes agree.
uint32_t GramHash2(uint32_t gram) { return (gram ^ (gram >> 15)) * 0x85EBCA77u; }
uint64_t KeyHash(uint64_t key) {
    key ^= key >> 29;
    // Only the top bits of this hash are used, as the slot index and the key-bitmap index.
    return key * 0x9E3779B97F4A7C15ull;
}

// The first `length` (at most 8) bytes at `at`, in the order a little-endian load gives them.
// Keys and grams are read the same way when the patterns are compiled and when an object is
// scanned, so the byte order of the machine does not matter.
uint64_t LoadKey(const uint8_t* at, unsigned length) {
    uint64_t value = 0;
    // The bytes past `length` stay zero, so a 3-byte key from the patterns equals the same 3 bytes
    // loaded from the object.
    std::memcpy(&value, at, length);
    return value;
}
uint32_t LoadGram(const uint8_t* at, unsigned length) {
    uint32_t value = 0;
    std::memcpy(&value, at, length);
    return value;
}

unsigned Log2Ceil(size_t value) {
    // Smallest power-of-two exponent that is at least the value: 1 gives 0, 5 gives 3, 10 gives 4.
    unsigned bits = 0;
    while ((size_t(1) << bits) < value) ++bits;
    return bits;
}

// How common a byte is in ordinary files: keys made of rare bytes wake the filter less often.
unsigned Commonness(uint8_t b) {
    if (b == 0x00) return 16;
    if (b == 0xFF) return 8;
    if (b == ' ' || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) return 3;
    if (b < 0x20 || (b >= 'A' && b <= 'Z')) return 2;
    return 1;
}

// The window of `length` literal bytes of the pattern made of the rarest bytes, or -1 when the
// pattern has no literal run that long.
long BestKeyWindow(const Pattern& p, unsigned length) {
    long best = -1;
    unsigned bestScore = ~0u;
    size_t runStart = 0;
    // A nonzero mask marks a literal byte. The run grows over literals and is scored at each
    // wildcard and once more at i == size, which closes the last run.
    for (size_t i = 0; i <= p.bytes.size(); ++i) {
        if (i < p.bytes.size() && p.mask[i]) continue;
        for (size_t w = runStart; w + length <= i; ++w) {
            unsigned score = 0;
            for (size_t k = w; k < w + length; ++k) {
                score += Commonness(p.bytes[k]);
                // Adjacent repeated bytes add 4, because runs such as zero padding are frequent in
                // files.
                if (k > w && p.bytes[k] == p.bytes[k - 1]) score += 4;
            }
            // A strict comparison keeps the earliest window on ties. For example, "VIRUS" with
            // 3-byte keys scores 6 at every window and keeps window 0.
            if (score < bestScore) {
                bestScore = score;
                best = long(w);
            }
        }
        runStart = i + 1;
    }
    return best;
}

}  // namespace

void PatternSet::KeyIndex::Build(unsigned keyLength, unsigned gram, unsigned step,
                                 std::vector<std::pair<uint64_t, uint32_t>>& keys) {
    keyBytes = keyLength;
    gramBytes = gram;
    stride = step;
    if (keys.empty()) return;
    // Sorting groups patterns that share a key, and patternIds keeps that order so a slot's first
    // and count cover exactly them.
    std::sort(keys.begin(), keys.end());
    patternIds.reserve(keys.size());
    size_t distinct = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        patternIds.push_back(keys[i].second);
        if (i == 0 || keys[i].first != keys[i - 1].first) ++distinct;
    }

    // At least twice as many slots as distinct keys, and never fewer than 16, so some slot is
    // always empty. That keeps linear probing in Build and Find finite. Example: 5 keys give 16
    // slots.
    const unsigned slotBits = std::max(4u, Log2Ceil(distinct * 2));
    slotShift = 64 - slotBits;
    slots.assign(size_t(1) << slotBits, Slot{0, 0, 0});
    // About 128 filter bytes per key, held between 2^12 and 2^22. Five keys ask for 640, which is
    // raised to 4096.
    const unsigned filterBits = std::min(22u, std::max(12u, Log2Ceil(distinct * 128)));
    filterShift = 32 - filterBits;
    filter.assign(size_t(1) << filterBits, 0);
    const unsigned keyBitsBits = std::min(24u, std::max(12u, Log2Ceil(distinct * 16)));
    keyBitsShift = 64 - keyBitsBits;
    keyBits.assign((size_t(1) << keyBitsBits) / 64, 0);

    const size_t mask = slots.size() - 1;
    for (size_t i = 0; i < keys.size();) {
        const uint64_t key = keys[i].first;
        size_t end = i;
        while (end < keys.size() && keys[end].first == key) ++end;
        const uint64_t h = KeyHash(key);
        size_t at = size_t(h >> slotShift);
        while (slots[at].count != 0) at = (at + 1) & mask;
        slots[at] = Slot{key, uint32_t(i), uint32_t(end - i)};
        const uint64_t bit = h >> keyBitsShift;
        keyBits[bit / 64] |= uint64_t(1) << (bit % 64);
        uint8_t bytes[8];
        std::memcpy(bytes, &key, sizeof(bytes));
        // Bit j means a gram read at position p may be the bytes at offset j of a key starting at
        // p - j. For the wide index j runs from 0 to 4; for the narrow index, whose gram is the
        // whole key, only j is 0.
        for (unsigned j = 0; j < stride && j + gramBytes <= keyBytes; ++j) {
            const uint32_t gram = LoadGram(bytes + j, gramBytes);
            filter[GramHash(gram) >> filterShift] |= uint8_t(1u << j);
            filter[GramHash2(gram) >> filterShift] |= uint8_t(1u << j);
        }
        i = end;
    }
}

const PatternSet::KeyIndex::Slot* PatternSet::KeyIndex::Find(uint64_t key) const {
    const size_t mask = slots.size() - 1;
    // Probing stops at the first empty slot, so a key that is absent costs one probe sequence.
    for (size_t at = size_t(KeyHash(key) >> slotShift);; at = (at + 1) & mask) {
        const Slot& slot = slots[at];
        if (slot.count == 0) return nullptr;
        if (slot.key == key) return &slot;
    }
}

size_t PatternSet::KeyIndex::MemoryBytes() const {
    return filter.capacity() + keyBits.capacity() * sizeof(uint64_t) +
           slots.capacity() * sizeof(Slot) + patternIds.capacity() * sizeof(uint32_t);
}

PatternSet::PatternSet(const Definitions& definitions) {
    threatCount_ = definitions.threats.size();
    std::vector<std::pair<uint64_t, uint32_t>> wideKeys, narrowKeys;
    size_t patternBytes = 0, patternCount = 0;
    for (const Threat& t : definitions.threats) {
        patternCount += t.patterns.size();
        // Twice the byte count, because each pattern stores its bytes and then a mask of the same
        // length.
        for (const Pattern& p : t.patterns) patternBytes += 2 * p.bytes.size();
    }
    patterns_.reserve(patternCount);
    bytes_.reserve(patternBytes);

    for (size_t t = 0; t < definitions.threats.size(); ++t) {
        for (const Pattern& p : definitions.threats[t].patterns) {
            // The 8-byte index is preferred. A pattern without even 3 literal bytes in a row is
            // skipped before it gets an id, so ids stay equal to positions in patterns_.
            long window = BestKeyWindow(p, kWideKey);
            const bool wide = window >= 0;
            // The parser guarantees a run of kMinPatternRun bytes; without one there is no key.
            if (!wide && (window = BestKeyWindow(p, kNarrowKey)) < 0) continue;
            const uint32_t id = uint32_t(patterns_.size());
            const uint8_t* key = p.bytes.data() + window;
            (wide ? wideKeys : narrowKeys)
                .emplace_back(LoadKey(key, wide ? kWideKey : kNarrowKey), id);
            patterns_.push_back(Compiled{p.minStart, p.maxStart, uint32_t(t),
                                         uint32_t(bytes_.size()), uint32_t(p.bytes.size()),
                                         uint32_t(window)});
            // Wildcard bytes are stored as 0 so that a masked comparison needs no branch.
            for (size_t i = 0; i < p.bytes.size(); ++i)
                bytes_.push_back(p.mask[i] ? p.bytes[i] : 0);
            // Mask 0xFF keeps a literal byte and 0 clears a wildcard, so (data & mask) == bytes
            // tests both kinds.
            for (uint8_t m : p.mask) bytes_.push_back(m ? 0xFF : 0);
            maxPatternBytes_ = std::max(maxPatternBytes_, p.bytes.size());
        }
    }
    wide_.Build(kWideKey, kWideGram, kWideStride, wideKeys);
    narrow_.Build(kNarrowKey, kNarrowKey, 1, narrowKeys);
}

size_t PatternSet::MemoryBytes() const {
    return sizeof(*this) + patterns_.capacity() * sizeof(Compiled) + bytes_.capacity() +
           wide_.MemoryBytes() + narrow_.MemoryBytes();
}

MatchSession::MatchSession(const PatternSet& set) : set_(set) {}

uint64_t MatchSession::MatchOffset(size_t threat) const {
    const auto found = firstMatch_.find(uint32_t(threat));
    return found == firstMatch_.end() ? kNoMatch : found->second;
}

// Sorted because the iteration order of an unordered_map is unspecified.
std::vector<size_t> MatchSession::MatchedThreats() const {
    std::vector<size_t> threats;
    threats.reserve(firstMatch_.size());
    for (const auto& match : firstMatch_) threats.push_back(match.first);
    std::sort(threats.begin(), threats.end());
    return threats;
}

// The tail ends exactly where the piece begins, so every byte from tailStart_ to End() can be
// served from one of the two.
bool MatchSession::CopyOut(const View& view, uint64_t at, size_t length, uint8_t* out) const {
    if (at < tailStart_ || at + length > view.End()) return false;
    for (size_t i = 0; i < length; ++i, ++at) {
        out[i] = at >= view.chunkStart ? view.chunk[at - view.chunkStart] : tail_[at - tailStart_];
    }
    return true;
}

// Returns false only when the pattern runs past the bytes fed so far. A mismatch, or a start
// before the tail, returns true with matched false.
bool MatchSession::TryVerify(const Candidate& c, const View& view, bool& matched) const {
    const PatternSet::Compiled& p = set_.patterns_[c.pattern];
    if (c.start + p.length > view.End()) return false;
    const uint8_t* bytes = set_.bytes_.data() + p.bytesAt;
    const uint8_t* mask = bytes + p.length;
    matched = false;
    // The fast path applies when the whole pattern lies in the piece; the end was already checked
    // above.
    if (c.start >= view.chunkStart) {
        const uint8_t* data = view.chunk + (c.start - view.chunkStart);
        for (uint32_t i = 0; i < p.length; ++i) {
            if ((data[i] & mask[i]) != bytes[i]) return true;
        }
    } else {
        // Bytes this far back are never needed: the placement rules the candidate out.
        if (c.start < tailStart_) return true;
        for (uint32_t i = 0; i < p.length; ++i) {
            const uint64_t at = c.start + i;
            const uint8_t b =
                at >= view.chunkStart ? view.chunk[at - view.chunkStart] : tail_[at - tailStart_];
            if ((b & mask[i]) != bytes[i]) return true;
        }
    }
    matched = true;
    return true;
}

void MatchSession::Confirm(uint32_t threat, uint64_t start) {
    const auto entry = firstMatch_.emplace(threat, start);
    // A second match for the same threat only lowers its stored start, so the earliest offset is
    // kept whatever the order of discovery.
    if (!entry.second && start < entry.first->second) entry.first->second = start;
}

void MatchSession::OnKey(const PatternSet::KeyIndex& index, uint64_t key, uint64_t keyStart,
                         const View& view) {
    const PatternSet::KeyIndex::Slot* slot = index.Find(key);
    if (slot == nullptr) return;
    for (uint32_t i = slot->first; i < slot->first + slot->count; ++i) {
        const uint32_t id = index.patternIds[i];
        const PatternSet::Compiled& p = set_.patterns_[id];
        // Key positions found too early for the pattern to start at offset 0 or later are dropped.
        if (keyStart < p.keyOffset) continue;
        const uint64_t start = keyStart - p.keyOffset;
        if (start < p.minStart || start > p.maxStart) continue;
        // Skips candidates that cannot make the threat's match earlier; kNoMatch is the largest
        // value, so a threat with no match always passes.
        if (MatchOffset(p.threat) <= start) continue;
        const Candidate candidate{start, id};
        bool matched = false;
        if (!TryVerify(candidate, view, matched)) {
            // Parked until the next Feed brings the missing bytes.
            pending_.push_back(candidate);
        } else if (matched) {
            Confirm(p.threat, start);
        }
    }
}

void MatchSession::CheckKeyAt(const PatternSet::KeyIndex& index, uint64_t keyStart,
                              std::vector<uint64_t>& waitingKeys, const View& view) {
    const unsigned length = index.keyBytes;
    if (keyStart + length > view.End()) {
        // The key's bytes run past this piece, so it is rechecked at the start of the next Feed.
        waitingKeys.push_back(keyStart);
        return;
    }
    uint64_t key;
    if (keyStart >= view.chunkStart) {
        key = LoadKey(view.chunk + (keyStart - view.chunkStart), length);
    } else {
        uint8_t bytes[8];
        if (!CopyOut(view, keyStart, length, bytes)) return;
        key = LoadKey(bytes, length);
    }
    const uint64_t bit = KeyHash(key) >> index.keyBitsShift;
    // The bitmap rejects most false filter hits before the hash table is probed.
    if ((index.keyBits[bit / 64] >> (bit % 64) & 1) == 0) return;
    OnKey(index, key, keyStart, view);
}

template <unsigned Gram, unsigned Stride>
void MatchSession::ScanIndex(const PatternSet::KeyIndex& index, uint64_t& next,
                             std::vector<uint64_t>& waitingKeys, const View& view) {
    // Keys found in an earlier piece whose bytes ran past it.
    if (!waitingKeys.empty()) {
        // Swapped out so that CheckKeyAt can add keys that are still incomplete back into the now
        // empty list.
        std::vector<uint64_t> keys;
        keys.swap(waitingKeys);
        for (uint64_t at : keys) CheckKeyAt(index, at, waitingKeys, view);
    }
    const uint8_t* filter = index.filter.data();
    const unsigned shift = index.filterShift;
    auto onGram = [&](uint64_t at, uint32_t gram) {
        for (unsigned bits = filter[GramHash(gram) >> shift] & filter[GramHash2(gram) >> shift];
             bits != 0; bits &= bits - 1) {
            // Each set bit is a possible key offset within the gram's key. The `at >= offset` test
            // drops key starts before the object's first byte, and bits &= bits - 1 clears the
            // lowest bit.
            const unsigned offset = unsigned(__builtin_ctz(bits));
            if (at >= offset) CheckKeyAt(index, at - offset, waitingKeys, view);
        }
    };

    // Grams that begin in the tail and end in this piece.
    const uint64_t end = view.End();
    // `next` carries over between pieces, so grams that began in the tail and end in this piece
    // are read here. When the piece is too short to finish even one gram, the scan returns and
    // continues at the next Feed.
    for (; next < view.chunkStart && next + Gram <= end; next += Stride) {
        uint8_t bytes[Gram];
        if (CopyOut(view, next, Gram, bytes)) onGram(next, LoadGram(bytes, Gram));
    }
    if (next < view.chunkStart) return;

    // Grams inside the piece: four filter look-ups at a time, one branch for all four.
    const uint8_t* data = view.chunk;
    const size_t length = view.chunkLength;
    size_t at = size_t(next - view.chunkStart);
    auto bitsAt = [&](size_t from) {
        uint32_t gram;
        std::memcpy(&gram, data + from, sizeof(gram));
        // The narrow index reads 4 bytes but uses 3, so the fourth is masked off to match
        // LoadGram.
        if (Gram < 4) gram &= (1u << (8 * Gram)) - 1;
        return filter[GramHash(gram) >> shift] & filter[GramHash2(gram) >> shift];
    };
    // The bound keeps the 4-byte load of the fourth gram inside the piece: for stride 5 it needs
    // at + 19 <= length.
    for (; at + 3 * Stride + 4 <= length; at += 4 * Stride) {
        const unsigned b0 = bitsAt(at), b1 = bitsAt(at + Stride), b2 = bitsAt(at + 2 * Stride),
                       b3 = bitsAt(at + 3 * Stride);
        if ((b0 | b1 | b2 | b3) == 0) continue;
        for (unsigned k = 0; k < 4; ++k) {
            const size_t from = at + k * Stride;
            onGram(view.chunkStart + from, LoadGram(data + from, Gram));
        }
    }
    for (; at + Gram <= length; at += Stride)
        onGram(view.chunkStart + at, LoadGram(data + at, Gram));
    // `next` now names the first gram not wholly in this piece, which the tail loop of the next
    // Feed handles.
    next = view.chunkStart + at;
}

void MatchSession::Feed(const uint8_t* data, size_t length) {
    if (length == 0) return;
    const View view{data, position_, length};

    // Pending candidates are retried first, since they were waiting for this piece's bytes.
    if (!pending_.empty()) {
        std::vector<Candidate> still;
        for (const Candidate& c : pending_) {
            bool matched = false;
            if (!TryVerify(c, view, matched)) {
                still.push_back(c);
            } else if (matched) {
                Confirm(set_.patterns_[c.pattern].threat, c.start);
            }
        }
        pending_.swap(still);
    }
    if (!set_.wide_.Empty()) {
        ScanIndex<kWideGram, kWideStride>(set_.wide_, nextWide_, waitingWide_, view);
    }
    if (!set_.narrow_.Empty()) {
        ScanIndex<kNarrowKey, 1>(set_.narrow_, nextNarrow_, waitingNarrow_, view);
    }
    // Must follow the scans, because View was built from the old position and tail.
    position_ += length;
    KeepTail(data, length);
}

// Keeps the bytes a later check may need: the longest pattern back from the end, and at least a
// key and a stride of grams.
void MatchSession::KeepTail(const uint8_t* data, size_t length) {
    // Keeps at least the longest pattern and never fewer than 16 bytes.
    const size_t keep = std::max<size_t>(set_.maxPatternBytes_, 2 * kWideKey);
    if (length >= keep) {
        tail_.assign(data + length - keep, data + length);
    } else {
        tail_.insert(tail_.end(), data, data + length);
        if (tail_.size() > keep) tail_.erase(tail_.begin(), tail_.end() - keep);
    }
    // Realigns the tail so that it ends at position_, just before the next piece.
    tailStart_ = position_ - tail_.size();
}

void MatchSession::Finish() {
    // Candidates and keys still waiting would need bytes past the end of the object, so they are
    // dropped unmatched.
    pending_.clear();
    waitingWide_.clear();
    waitingNarrow_.clear();
}

}  // namespace qmxi
