// One-pass matching of every threat's byte patterns, at a cost per byte that stays nearly flat
// from a handful of patterns to hundreds of thousands.
//
// Each pattern is found through a key: a short literal run of its bytes. Keys of 8 bytes are
// looked for through 4-byte grams read at every 5th position of the object (every 8-byte run holds
// one such gram): a hash of the gram picks a byte of a filter table whose bits say at which offsets
// within some key the gram occurs. Almost every position is rejected there. A surviving candidate
// key is read whole and tested against a bitmap of key hashes, then looked up in a hash table of
// the keys, and only then is each pattern with that key checked byte for byte, wildcards and
// placement included. Patterns without 8 literal bytes in a row take a second, smaller index of
// 3-byte keys read at every position.
//
// An object is fed in pieces of any size: the session keeps the last bytes of the object that a
// key or pattern check can still need, and finishes checks that run past a piece when the next
// one arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "Definitions.h"

namespace qmxi {

class PatternSet {
public:
    // Compiles the patterns of every threat; what a match counts for is the caller's decision.
    explicit PatternSet(const Definitions& definitions);

    size_t ThreatCount() const { return threatCount_; }
    size_t PatternCount() const { return patterns_.size(); }
    // Bytes held by the compiled patterns and every table.
    size_t MemoryBytes() const;

private:
    friend class MatchSession;

    // A pattern as the matcher keeps it: its bytes and mask live in `bytes_` (bytes first, then
    // the mask), its key at `keyOffset` within it.
    struct Compiled {
        uint64_t minStart;
        uint64_t maxStart;
        uint32_t threat;
        uint32_t bytesAt;
        uint32_t length;
        uint32_t keyOffset;
    };

    // Keys of one length, the filter over their grams and the table from key to patterns.
    struct KeyIndex {
        struct Slot {
            uint64_t key;
            uint32_t first;  // into `patternIds`
            uint32_t count;  // 0: an empty slot
        };
        unsigned keyBytes = 0;
        unsigned gramBytes = 0;
        unsigned stride = 1;
        unsigned filterShift = 0;  // gram hash >> filterShift = filter index
        unsigned keyBitsShift = 0;
        unsigned slotShift = 0;
        std::vector<uint8_t> filter;    // bit j: the gram begins at offset j of some key
        std::vector<uint64_t> keyBits;  // one bit per key hash
        std::vector<Slot> slots;        // open addressing, a power of two in size
        std::vector<uint32_t> patternIds;

        bool Empty() const { return patternIds.empty(); }
        void Build(unsigned keyLength, unsigned gram, unsigned step,
                   std::vector<std::pair<uint64_t, uint32_t>>& keys);
        const Slot* Find(uint64_t key) const;
        size_t MemoryBytes() const;
    };

    size_t threatCount_ = 0;
    size_t maxPatternBytes_ = 0;
    std::vector<Compiled> patterns_;
    std::vector<uint8_t> bytes_;
    KeyIndex wide_;    // 8-byte keys
    KeyIndex narrow_;  // 3-byte keys of patterns without 8 literal bytes in a row
};

class MatchSession {
public:
    static constexpr uint64_t kNoMatch = UINT64_MAX;

    explicit MatchSession(const PatternSet& set);

    void Feed(const uint8_t* data, size_t length);
    // Ends the object: hits whose pattern would run past its end fail.
    void Finish();

    // Offset of the first byte of the threat's earliest confirmed match, or kNoMatch.
    uint64_t MatchOffset(size_t threat) const;
    bool AnyMatch() const { return !firstMatch_.empty(); }
    // The threats with a confirmed match, in ascending order.
    std::vector<size_t> MatchedThreats() const;
    uint64_t BytesSeen() const { return position_; }

private:
    struct Candidate {
        uint64_t start;
        uint32_t pattern;
    };
    // Where the bytes of the object are during one Feed: the current piece and the tail before it.
    struct View {
        const uint8_t* chunk;
        uint64_t chunkStart;
        size_t chunkLength;
        uint64_t End() const { return chunkStart + chunkLength; }
    };

    // Copies the object's bytes [at, at + length) out of the tail and the piece; false when some
    // of them are not held.
    bool CopyOut(const View& view, uint64_t at, size_t length, uint8_t* out) const;
    template <unsigned Gram, unsigned Stride>
    void ScanIndex(const PatternSet::KeyIndex& index, uint64_t& nextPosition,
                   std::vector<uint64_t>& waitingKeys, const View& view);
    void CheckKeyAt(const PatternSet::KeyIndex& index, uint64_t keyStart,
                    std::vector<uint64_t>& waitingKeys, const View& view);
    void OnKey(const PatternSet::KeyIndex& index, uint64_t key, uint64_t keyStart,
               const View& view);
    // Checks a candidate against the bytes held; false when it needs bytes not yet fed.
    bool TryVerify(const Candidate& candidate, const View& view, bool& matched) const;
    void Confirm(uint32_t threat, uint64_t start);
    void KeepTail(const uint8_t* data, size_t length);

    const PatternSet& set_;
    uint64_t position_ = 0;
    std::vector<uint8_t> tail_;  // the object's bytes before the current piece
    uint64_t tailStart_ = 0;
    // Next gram position of each index, and keys found whose bytes run past the piece.
    uint64_t nextWide_ = 0;
    uint64_t nextNarrow_ = 0;
    std::vector<uint64_t> waitingWide_;
    std::vector<uint64_t> waitingNarrow_;
    std::vector<Candidate> pending_;
    std::unordered_map<uint32_t, uint64_t> firstMatch_;
};

}  // namespace qmxi
