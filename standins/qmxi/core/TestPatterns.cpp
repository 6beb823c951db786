/*
 * Builds random pattern-matching cases and computes two answers for each, so they can be compared:
 * the earliest match offset of every threat found by trying each pattern at each allowed offset,
 * and the same offsets from the matcher fed the object piece by piece. A Draw supplies every
 * random choice, from a seeded generator or from fuzz input, so a case depends only on its source.
 * MakePattern builds each pattern from the case's alphabet, and MakeMatchCase then plants some of
 * those patterns in noise drawn from that alphabet. Both answers hold one offset per threat, in
 * threat order, with kNoMatch where nothing matched.
 */
#include "TestPatterns.h"

#include <algorithm>

namespace qmxi::testing {

// From input, reads one byte for every 8 bits of range that n needs, high byte first, at most
// three bytes. For n = 300 it reads two bytes (range 1, then 256); bytes 0x01 0x2C give 300 % 300
// = 0. For n = 1 it reads nothing. Once the input is used up, each missing byte counts as 0, so
// drawing can go on.
uint32_t Draw::Below(uint32_t n) {
    // With the generator this is a plain modulo draw, which needs n above zero.
    if (!fromInput_) return uint32_t(random_() % n);
    uint32_t value = 0;
    for (uint32_t range = 1; range < n && range < (1u << 24); range <<= 8) {
        value = value << 8 | (size_ > 0 ? *data_ : 0);
        if (size_ > 0) {
            ++data_;
            --size_;
        }
    }
    return value % n;
}

namespace {

Pattern MakePattern(Draw& draw, const std::vector<uint8_t>& alphabet) {
    Pattern p;
    // Patterns are 3 to 48 bytes long.
    const size_t length = 3 + draw.Below(46);
    for (size_t i = 0; i < length; ++i) {
        p.bytes.push_back(alphabet[draw.Below(uint32_t(alphabet.size()))]);
        // With the generator, about one position in six is a wildcard (mask 0).
        p.mask.push_back(draw.Below(6) == 0 ? 0 : 1);
    }
    // The literal run every pattern holds: 3 bytes, or enough for the wide keys, or more.
    const size_t run =
        std::min<size_t>(length, draw.Below(2) ? 3 + draw.Below(4) : 8 + draw.Below(12));
    // run is at most length, so runStart + run never passes the end of the pattern.
    const size_t runStart = draw.Below(uint32_t(length - run + 1));
    for (size_t i = runStart; i < runStart + run; ++i) p.mask[i] = 1;
    for (size_t i = 0; i < length; ++i) {
        // Wildcard bytes are zeroed. Planting and the plain search both skip them by mask.
        if (!p.mask[i]) p.bytes[i] = 0;
    }
    // One draw in five pins the start to a single offset below 64. One gives a window reaching up
    // to 299 offsets past a start below 300. One sets only a lowest start. The remaining two leave
    // the bounds as Pattern sets them.
    switch (draw.Below(5)) {
        case 0: p.minStart = p.maxStart = draw.Below(64); break;
        case 1:
            p.minStart = draw.Below(300);
            p.maxStart = p.minStart + draw.Below(300);
            break;
        case 2: p.minStart = draw.Below(300); break;
        default: break;
    }
    return p;
}

}  // namespace

MatchCase MakeMatchCase(Draw& draw) {
    MatchCase c;
    std::vector<uint8_t> alphabet;
    // One case in four uses all 256 byte values. The others use 2 to 6 drawn bytes, which may
    // repeat, so patterns and the object often share bytes.
    if (draw.Below(4) == 0) {
        for (int b = 0; b < 256; ++b) alphabet.push_back(uint8_t(b));
    } else {
        const uint32_t size = 2 + draw.Below(5);
        for (uint32_t b = 0; b < size; ++b) alphabet.push_back(uint8_t(draw.Below(256)));
    }

    std::vector<const Pattern*> all;
    // 1 to 16 threats, each with 1 to 3 patterns.
    const uint32_t threats = 1 + draw.Below(16);
    c.definitions.threats.resize(threats);
    for (Threat& t : c.definitions.threats) {
        const uint32_t patterns = 1 + draw.Below(3);
        for (uint32_t i = 0; i < patterns; ++i) {
            // Now and then a pattern that another threat (or this one) already has.
            if (!all.empty() && draw.Below(5) == 0) {
                t.patterns.push_back(*all[draw.Below(uint32_t(all.size()))]);
            } else {
                t.patterns.push_back(MakePattern(draw, alphabet));
            }
        }
    }
    // Pointers are taken only after every threat's pattern vector is complete, so no later
    // push_back can move a pattern out from under them.
    std::vector<const Pattern*> planted;
    for (const Threat& t : c.definitions.threats) {
        for (const Pattern& p : t.patterns) planted.push_back(&p);
    }

    // The object is 0 to 2999 bytes of alphabet noise.
    c.object.resize(draw.Below(3000));
    for (uint8_t& b : c.object) b = alphabet[draw.Below(uint32_t(alphabet.size()))];
    // Makes up to 7 planting tries. A pattern longer than the object is skipped. Only its literal
    // bytes are written, so wildcard positions keep the noise.
    for (uint32_t n = draw.Below(8); n > 0; --n) {
        const Pattern& p = *planted[draw.Below(uint32_t(planted.size()))];
        if (p.bytes.size() > c.object.size()) continue;
        const size_t room = c.object.size() - p.bytes.size();
        size_t at = draw.Below(uint32_t(room + 1));
        // Half the time the pattern is placed at its minStart instead, when it fits there.
        if (draw.Below(2) && p.minStart <= room) at = size_t(p.minStart);
        for (size_t i = 0; i < p.bytes.size(); ++i) {
            if (p.mask[i]) c.object[at + i] = p.bytes[i];
        }
    }

    // The modes feed single bytes, 1 to 16 bytes, 1 to 400 bytes, or the whole object at once. The
    // last piece is cut to what is left, so the pieces add up to the object's size; an empty
    // object gives no pieces.
    const uint32_t mode = draw.Below(4);
    for (size_t fed = 0; fed < c.object.size();) {
        size_t piece = mode == 0   ? 1
                       : mode == 1 ? 1 + draw.Below(16)
                       : mode == 2 ? 1 + draw.Below(400)
                                   : c.object.size();
        piece = std::min(piece, c.object.size() - fed);
        c.pieces.push_back(piece);
        fed += piece;
    }
    return c;
}

// Each pattern is tried from minStart up to maxStart while it still fits in the object, and it
// stops at its first hit. The threat's offset is the smallest first hit over its patterns: hits at
// 40 and 12 give 12.
std::vector<uint64_t> PlainSearchOffsets(const Definitions& definitions,
                                         const std::vector<uint8_t>& object) {
    std::vector<uint64_t> offsets;
    for (const Threat& t : definitions.threats) {
        uint64_t first = MatchSession::kNoMatch;
        for (const Pattern& p : t.patterns) {
            for (uint64_t at = p.minStart; at <= p.maxStart && at + p.bytes.size() <= object.size();
                 ++at) {
                bool same = true;
                for (size_t i = 0; i < p.bytes.size() && same; ++i) {
                    // A wildcard position matches any byte.
                    same = !p.mask[i] || object[size_t(at) + i] == p.bytes[i];
                }
                if (same) {
                    first = std::min(first, at);
                    break;
                }
            }
        }
        offsets.push_back(first);
    }
    return offsets;
}

// Feeds every piece in turn and calls Finish before any offset is read, then reads one offset per
// threat of the set.
std::vector<uint64_t> MatcherOffsets(const PatternSet& set, const MatchCase& matchCase) {
    MatchSession session(set);
    size_t fed = 0;
    for (size_t piece : matchCase.pieces) {
        session.Feed(matchCase.object.data() + fed, piece);
        fed += piece;
    }
    session.Finish();
    std::vector<uint64_t> offsets;
    for (size_t t = 0; t < set.ThreatCount(); ++t) offsets.push_back(session.MatchOffset(t));
    return offsets;
}

}  // namespace qmxi::testing
