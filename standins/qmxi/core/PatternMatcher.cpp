#include "PatternMatcher.h"

#include <algorithm>
#include <deque>

namespace qmxi {

PatternSet::PatternSet(const Definitions& definitions) {
    threatCount_ = definitions.threats.size();

    // Trie of the keys; state 0 is the root.
    struct Node {
        std::vector<std::pair<uint8_t, uint32_t>> children;
        std::vector<uint32_t> keys;  // indexes into `pending`
    };
    std::vector<Node> trie(1);
    std::vector<Entry> pending;
    keyPairs_.assign(65536 / 64, 0);
    for (size_t t = 0; t < definitions.threats.size(); ++t) {
        for (const Pattern& p : definitions.threats[t].patterns) {
            // Longest literal run; the parser guarantees one of at least kMinPatternRun bytes.
            size_t bestStart = 0, bestLength = 0, runStart = 0;
            for (size_t i = 0; i <= p.bytes.size(); ++i) {
                if (i == p.bytes.size() || !p.mask[i]) {
                    if (i - runStart > bestLength) {
                        bestLength = i - runStart;
                        bestStart = runStart;
                    }
                    runStart = i + 1;
                }
            }
            if (bestLength == 0) continue;
            const size_t keyLength = std::min(bestLength, kKeyBytes);
            const unsigned pair = unsigned(p.bytes[bestStart]) << 8 | p.bytes[bestStart + 1];
            keyPairs_[pair / 64] |= uint64_t(1) << (pair % 64);
            uint32_t node = 0;
            for (size_t i = bestStart; i < bestStart + keyLength; ++i) {
                const uint8_t b = p.bytes[i];
                auto& children = trie[node].children;
                auto it = std::find_if(children.begin(), children.end(),
                                       [b](const std::pair<uint8_t, uint32_t>& c) { return c.first == b; });
                if (it == children.end()) {
                    children.emplace_back(b, uint32_t(trie.size()));
                    node = uint32_t(trie.size());
                    trie.emplace_back();
                } else {
                    node = it->second;
                }
            }
            trie[node].keys.push_back(uint32_t(pending.size()));
            pending.push_back(Entry{uint32_t(t), uint32_t(bestStart + keyLength), &p});
            maxPatternBytes_ = std::max(maxPatternBytes_, p.bytes.size());
        }
    }

    stateCount_ = trie.size();
    next_.assign(stateCount_ * 256, 0);
    outputFirst_.assign(stateCount_, 0);
    outputCount_.assign(stateCount_, 0);
    outputLink_.assign(stateCount_, 0);
    hasOutput_.assign(stateCount_, 0);
    shallow_.assign(stateCount_, 0);
    shallow_[0] = 1;
    for (size_t s = 0; s < stateCount_; ++s) {
        outputFirst_[s] = uint32_t(entries_.size());
        outputCount_[s] = uint32_t(trie[s].keys.size());
        for (uint32_t k : trie[s].keys) entries_.push_back(pending[k]);
    }

    // Breadth-first: failure links, then the full transition table.
    std::vector<uint32_t> failure(stateCount_, 0);
    std::deque<uint32_t> queue;
    for (const auto& child : trie[0].children) {
        next_[child.first] = child.second * 256;
        shallow_[child.second] = 1;
        queue.push_back(child.second);
    }
    while (!queue.empty()) {
        const uint32_t s = queue.front();
        queue.pop_front();
        const uint32_t f = failure[s];
        outputLink_[s] = outputCount_[f] > 0 ? f : outputLink_[f];
        hasOutput_[s] = outputCount_[s] > 0 || outputLink_[s] != 0;
        // Transitions not in the trie follow the failure state's (already complete) row.
        std::copy(next_.begin() + size_t(f) * 256, next_.begin() + size_t(f) * 256 + 256,
                  next_.begin() + size_t(s) * 256);
        for (const auto& child : trie[s].children) {
            failure[child.second] = next_[size_t(f) * 256 + child.first] / 256;
            next_[size_t(s) * 256 + child.first] = child.second * 256;
            queue.push_back(child.second);
        }
    }
}

MatchSession::MatchSession(const PatternSet& set)
    : set_(set), firstMatch_(set.ThreatCount(), kNoMatch) {}

bool MatchSession::TryVerify(const Candidate& c, const uint8_t* chunk, uint64_t chunkStart,
                             size_t chunkLength, bool& matched) const {
    const Pattern& p = *c.entry->pattern;
    const uint64_t end = c.start + p.bytes.size();
    if (end > chunkStart + chunkLength) return false;
    matched = false;
    for (size_t i = 0; i < p.bytes.size(); ++i) {
        if (!p.mask[i]) continue;
        const uint64_t at = c.start + i;
        uint8_t b;
        if (at >= chunkStart) {
            b = chunk[at - chunkStart];
        } else if (at >= tailStart_) {
            b = tail_[at - tailStart_];
        } else {
            return true;  // bytes this far back are never needed: the placement rules it out
        }
        if (b != p.bytes[i]) return true;
    }
    matched = true;
    return true;
}

void MatchSession::Confirm(const Candidate& c) {
    uint64_t& first = firstMatch_[c.entry->threat];
    if (c.start < first) first = c.start;
    anyMatch_ = true;
}

void MatchSession::OnKeyHit(uint32_t state, uint64_t endPosition, const uint8_t* chunk,
                            uint64_t chunkStart, size_t chunkLength) {
    for (uint32_t s = state; s != 0; s = set_.outputLink_[s]) {
        const uint32_t first = set_.outputFirst_[s];
        for (uint32_t k = first; k < first + set_.outputCount_[s]; ++k) {
            const PatternSet::Entry& e = set_.entries_[k];
            if (endPosition < e.keyEnd) continue;
            const uint64_t start = endPosition - e.keyEnd;
            const Pattern& p = *e.pattern;
            if (start < p.minStart || start > p.maxStart) continue;
            if (firstMatch_[e.threat] <= start) continue;
            const Candidate candidate{start, &e};
            bool matched = false;
            if (!TryVerify(candidate, chunk, chunkStart, chunkLength, matched)) {
                pending_.push_back(candidate);
            } else if (matched) {
                Confirm(candidate);
            }
        }
    }
}

void MatchSession::Feed(const uint8_t* data, size_t length) {
    if (length == 0) return;
    const uint64_t chunkStart = position_;

    if (!pending_.empty()) {
        std::vector<Candidate> still;
        for (const Candidate& c : pending_) {
            bool matched = false;
            if (!TryVerify(c, data, chunkStart, length, matched)) {
                still.push_back(c);
            } else if (matched) {
                Confirm(c);
            }
        }
        pending_.swap(still);
    }

    const uint32_t* next = set_.next_.data();
    const uint8_t* hasOutput = set_.hasOutput_.data();
    const uint8_t* shallow = set_.shallow_.data();
    const uint64_t* pairs = set_.keyPairs_.data();
    auto startsKey = [pairs](uint8_t first, uint8_t second) {
        const unsigned pair = unsigned(first) << 8 | second;
        return (pairs[pair / 64] >> (pair % 64)) & 1;
    };
    uint32_t state = state_;
    size_t i = 0;
    while (i < length) {
        state = next[state + data[i]];
        ++i;
        if (hasOutput[state >> 8]) {
            OnKeyHit(state >> 8, chunkStart + i, data, chunkStart, length);
        } else if (shallow[state >> 8]) {
            // The state is the root's transition on the last byte. Until a byte pair begins a
            // key, every byte leads to such a state again, without output.
            while (i < length && !startsKey(data[i - 1], data[i])) ++i;
            state = next[data[i - 1]];
        }
    }
    state_ = state;
    position_ += length;

    // Keep the bytes a later check may need: at most the longest pattern back from the end.
    const size_t keep = set_.maxPatternBytes_;
    if (keep == 0) return;
    if (length >= keep) {
        tail_.assign(data + length - keep, data + length);
    } else {
        tail_.insert(tail_.end(), data, data + length);
        if (tail_.size() > keep) tail_.erase(tail_.begin(), tail_.end() - keep);
    }
    tailStart_ = position_ - tail_.size();
}

void MatchSession::Finish() { pending_.clear(); }

}  // namespace qmxi
