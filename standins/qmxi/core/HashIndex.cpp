#include "HashIndex.h"

#include <algorithm>

namespace qmxi {

HashIndex::HashIndex(const Definitions& definitions) {
    size_t count = 0;
    for (const Threat& t : definitions.threats) count += t.hashes.size();
    entries_.reserve(count);
    for (size_t t = 0; t < definitions.threats.size(); ++t) {
        for (const HashSignature& h : definitions.threats[t].hashes) {
            entries_.push_back(Entry{h.digest, h.size, uint32_t(t), h.hasSize ? 1u : 0u});
            if (h.hasSize) {
                sizes_.push_back(h.size);
            } else {
                anySize_ = true;
            }
        }
    }
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.digest < b.digest; });
    std::sort(sizes_.begin(), sizes_.end());
    sizes_.erase(std::unique(sizes_.begin(), sizes_.end()), sizes_.end());
    sizes_.shrink_to_fit();
}

bool HashIndex::NeedsDigest(uint64_t size) const {
    return anySize_ || std::binary_search(sizes_.begin(), sizes_.end(), size);
}

void HashIndex::Find(uint64_t size, const Sha256Digest& digest, std::vector<size_t>& threats) const {
    auto at = std::lower_bound(entries_.begin(), entries_.end(), digest,
                               [](const Entry& e, const Sha256Digest& d) { return e.digest < d; });
    for (; at != entries_.end() && at->digest == digest; ++at) {
        if (!at->sized || at->size == size) threats.push_back(at->threat);
    }
}

size_t HashIndex::MemoryBytes() const {
    return sizeof(*this) + entries_.capacity() * sizeof(Entry) + sizes_.capacity() * sizeof(uint64_t);
}

}  // namespace qmxi
