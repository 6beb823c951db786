/*
 * Applies a threat's disinfection recipe to an object, measured from where its pattern matched.
 * Each step either shortens the planned final length or adds a write: some writes hold bytes from
 * the recipe, others hold bytes read from the object at the match plus a delta. Every write is
 * checked to lie inside the final length before any byte changes. Then the writes are made in
 * recipe order, and the object is truncated last.
 */
#include "Disinfect.h"

#include <vector>

#include "PatternMatcher.h"

namespace qmxi {

Code Disinfect(const Threat& threat, uint64_t matchOffset, WritableObject& object) {
    if (threat.recipe.empty()) return kCannotDisinfect;
    const uint64_t size = object.Size();
    uint64_t finalLength = size;

    struct Write {
        uint64_t offset;
        std::vector<uint8_t> bytes;
    };
    std::vector<Write> writes;

    for (const DisinfectStep& step : threat.recipe) {
        const bool needsMatch = step.kind != DisinfectStep::Restore;
        // Restore writes at a fixed offset, so it is the only step that works without a match.
        if (needsMatch && matchOffset == MatchSession::kNoMatch) return kCannotDisinfect;
        // match + delta, inside the object
        auto atMatch = [&](uint64_t span, uint64_t& at) {
            // Rejects a negative delta that would land before offset 0, then tests the span by
            // subtraction so the sum cannot overflow. Example: match 12, delta 8 gives at 20, and
            // a 4-byte span needs a size of at least 24.
            if (step.delta < 0 && uint64_t(-step.delta) > matchOffset) return false;
            at = step.delta < 0 ? matchOffset - uint64_t(-step.delta)
                                : matchOffset + uint64_t(step.delta);
            return at <= size && span <= size - at;
        };
        switch (step.kind) {
            case DisinfectStep::TruncateAtMatch:
                // Taking the minimum lets several truncating steps combine, and the shortest
                // length wins.
                finalLength = std::min(finalLength, matchOffset);
                break;
            case DisinfectStep::TruncateStored: {
                uint64_t at = 0;
                uint8_t stored[4];
                if (!atMatch(4, at) || !ReadExact(object, at, stored, 4)) return kDisinfectFailed;
                // A little-endian 32-bit length: bytes 0c 00 00 00 give 12, so the 24-byte test
                // object is cut back to its first 12 bytes.
                const uint64_t length = uint64_t(stored[0]) | uint64_t(stored[1]) << 8 |
                                        uint64_t(stored[2]) << 16 | uint64_t(stored[3]) << 24;
                // The host ends before the body that carries its length.
                if (length > matchOffset) return kDisinfectFailed;
                finalLength = std::min(finalLength, length);
                break;
            }
            case DisinfectStep::Restore: writes.push_back(Write{step.offset, step.bytes}); break;
            case DisinfectStep::RestoreFrom: {
                uint64_t at = 0;
                // The position is checked even when the length is zero, but nothing is read then.
                Write w{step.offset, std::vector<uint8_t>(step.length)};
                if (!atMatch(step.length, at) ||
                    (step.length > 0 && !ReadExact(object, at, w.bytes.data(), step.length))) {
                    return kDisinfectFailed;
                }
                writes.push_back(std::move(w));
                break;
            }
        }
    }
    for (const Write& w : writes) {
        // Writes are checked against the final length, not the current size, because truncation
        // would cut off anything written past it. This pass runs before any write, so a misfit
        // leaves the object untouched.
        if (w.offset > finalLength || w.bytes.size() > finalLength - w.offset) {
            return kDisinfectFailed;
        }
    }
    for (const Write& w : writes) {
        if (!w.bytes.empty() && !object.Write(w.offset, w.bytes.data(), w.bytes.size())) {
            return kDisinfectFailed;
        }
    }
    // Truncation comes after the writes and is skipped when the length is unchanged.
    if (finalLength != size && !object.Truncate(finalLength)) return kDisinfectFailed;
    return kOk;
}

}  // namespace qmxi
