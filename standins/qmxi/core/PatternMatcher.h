// One-pass matching of every threat's byte patterns. Each pattern contributes its longest literal
// run (at most kKeyBytes of it) as a key to one Aho-Corasick automaton, compiled to a full
// transition table; a key hit is then checked against the whole pattern, wildcards and placement.
// An object is fed in chunks of any size: the session keeps the last bytes of the object that a
// pattern check can still need, and checks a hit whose pattern runs past the chunk when the next
// chunk arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Definitions.h"

namespace qmxi {

class PatternSet {
public:
    static constexpr size_t kKeyBytes = 12;

    // Patterns of threats for which `wanted(threatIndex)` is false are still compiled; sessions
    // decide what to report.
    explicit PatternSet(const Definitions& definitions);

    size_t ThreatCount() const { return threatCount_; }
    size_t StateCount() const { return stateCount_; }

private:
    friend class MatchSession;

    struct Entry {
        uint32_t threat;
        uint32_t keyEnd;  // offset just past the key within the pattern
        const Pattern* pattern;
    };

    size_t threatCount_ = 0;
    size_t stateCount_ = 0;
    size_t maxPatternBytes_ = 0;
    std::vector<uint32_t> next_;          // state * 256 + byte -> state * 256
    std::vector<uint32_t> outputFirst_;   // per state: first entry index of its own keys
    std::vector<uint32_t> outputCount_;
    std::vector<uint32_t> outputLink_;    // per state: nearest suffix state with keys, or 0
    std::vector<uint8_t> hasOutput_;      // per state: this state or a suffix has keys
    // The fast path: a state of depth 0 or 1 is fixed by the last byte alone, and keys are at
    // least 3 bytes long, so while no two bytes in a row begin a key the automaton can be skipped
    // over with a look-up of each byte pair in this bitmap.
    std::vector<uint8_t> shallow_;        // per state: depth 0 or 1
    std::vector<uint64_t> keyPairs_;      // bit (first << 8 | second) per key start
    std::vector<Entry> entries_;
};

class MatchSession {
public:
    static constexpr uint64_t kNoMatch = UINT64_MAX;

    explicit MatchSession(const PatternSet& set);

    void Feed(const uint8_t* data, size_t length);
    // Ends the object: hits whose pattern would run past its end fail.
    void Finish();

    // Offset of the first byte of the threat's earliest confirmed match, or kNoMatch.
    uint64_t MatchOffset(size_t threat) const { return firstMatch_[threat]; }
    bool AnyMatch() const { return anyMatch_; }
    uint64_t BytesSeen() const { return position_; }

private:
    struct Candidate {
        uint64_t start;
        const PatternSet::Entry* entry;
    };

    // Checks a candidate against the bytes held; false when it needs bytes not yet fed.
    bool TryVerify(const Candidate& candidate, const uint8_t* chunk, uint64_t chunkStart,
                   size_t chunkLength, bool& matched) const;
    void OnKeyHit(uint32_t state, uint64_t endPosition, const uint8_t* chunk, uint64_t chunkStart,
                  size_t chunkLength);
    void Confirm(const Candidate& candidate);

    const PatternSet& set_;
    uint32_t state_ = 0;
    uint64_t position_ = 0;
    std::vector<uint8_t> tail_;  // the object's bytes before the current chunk
    uint64_t tailStart_ = 0;
    std::vector<Candidate> pending_;
    std::vector<uint64_t> firstMatch_;
    bool anyMatch_ = false;
};

}  // namespace qmxi
