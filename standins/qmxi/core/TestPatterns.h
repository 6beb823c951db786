// Random pattern sets and objects for checking the pattern matcher against a plain search: small
// alphabets so that patterns overlap, repeat and share keys; wildcards; placement bounds; planted
// matches; objects fed in pieces of every size. Drawn from a seeded generator in the tests and
// from the input bytes in the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "Definitions.h"
#include "PatternMatcher.h"

namespace qmxi::testing {

// Numbers drawn from fuzz input (0 once it is used up) or from a seeded generator.
class Draw {
public:
    Draw(const uint8_t* data, size_t size) : data_(data), size_(size), fromInput_(true) {}
    explicit Draw(uint32_t seed) : random_(seed) {}
    // A number in [0, n), n > 0.
    uint32_t Below(uint32_t n);

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    bool fromInput_ = false;
    std::mt19937 random_;
};

struct MatchCase {
    Definitions definitions;
    std::vector<uint8_t> object;
    std::vector<size_t> pieces;  // the object is fed in pieces of these sizes, in turn
};

MatchCase MakeMatchCase(Draw& draw);

// Earliest match offset of every threat by trying each pattern at every allowed offset.
std::vector<uint64_t> PlainSearchOffsets(const Definitions& definitions,
                                         const std::vector<uint8_t>& object);

// The same through the matcher, the object fed in the case's pieces.
std::vector<uint64_t> MatcherOffsets(const PatternSet& set, const MatchCase& matchCase);

}  // namespace qmxi::testing
