#include "HashIndex.h"

#include <algorithm>

namespace qmxi {
namespace {

unsigned BucketBitsFor(size_t count) {
    unsigned bits = 0;
    while (bits < 16 && (size_t(1) << bits) < count) ++bits;
    return bits;
}

// Sorts in linear time, a byte at a time from the lowest, skipping the bytes that every value
// shares (sizes rarely use more than three or four of their eight).
void RadixSort(std::vector<uint64_t>& values) {
    std::vector<uint64_t> other(values.size());
    for (unsigned shift = 0; shift < 64; shift += 8) {
        size_t counts[257] = {};
        for (uint64_t v : values) ++counts[((v >> shift) & 0xFF) + 1];
        if (std::find(counts + 1, counts + 257, values.size()) != counts + 257) continue;
        for (size_t b = 1; b <= 256; ++b) counts[b] += counts[b - 1];
        for (uint64_t v : values) other[counts[(v >> shift) & 0xFF]++] = v;
        values.swap(other);
    }
}

}  // namespace

HashIndex::HashIndex(const Definitions& definitions) {
    size_t count = 0;
    for (const Threat& t : definitions.threats) count += t.hashes.size();
    if (count == 0) return;
    // The signatures are placed straight into buckets by the first bits of their digest (digests
    // are spread evenly), and each small bucket is then sorted: no sort over the whole million.
    bucketShift_ = 16 - BucketBitsFor(count);
    buckets_.assign((size_t(1) << (16 - bucketShift_)) + 1, 0);
    for (const Threat& t : definitions.threats) {
        for (const HashSignature& h : t.hashes) ++buckets_[BucketOf(h.digest) + 1];
    }
    for (size_t b = 1; b < buckets_.size(); ++b) buckets_[b] += buckets_[b - 1];
    std::vector<uint32_t> next(buckets_.begin(), buckets_.end() - 1);
    entries_.resize(count);
    sizes_.reserve(count);
    for (size_t t = 0; t < definitions.threats.size(); ++t) {
        for (const HashSignature& h : definitions.threats[t].hashes) {
            entries_[next[BucketOf(h.digest)]++] =
                Entry{h.digest, h.size, uint32_t(t), h.hasSize ? 1u : 0u};
            if (h.hasSize) {
                sizes_.push_back(h.size);
            } else {
                anySize_ = true;
            }
        }
    }
    for (size_t b = 0; b + 1 < buckets_.size(); ++b) {
        std::sort(entries_.begin() + buckets_[b], entries_.begin() + buckets_[b + 1],
                  [](const Entry& x, const Entry& y) { return x.digest < y.digest; });
    }
    RadixSort(sizes_);
    sizes_.erase(std::unique(sizes_.begin(), sizes_.end()), sizes_.end());
    sizes_.shrink_to_fit();
}

size_t HashIndex::BucketOf(const Sha256Digest& digest) const {
    return size_t(digest[0] << 8 | digest[1]) >> bucketShift_;
}

bool HashIndex::NeedsDigest(uint64_t size) const {
    return anySize_ || std::binary_search(sizes_.begin(), sizes_.end(), size);
}

void HashIndex::Find(uint64_t size, const Sha256Digest& digest,
                     std::vector<size_t>& threats) const {
    if (entries_.empty()) return;
    const size_t b = BucketOf(digest);
    const auto end = entries_.begin() + buckets_[b + 1];
    auto at = std::lower_bound(entries_.begin() + buckets_[b], end, digest,
                               [](const Entry& e, const Sha256Digest& d) { return e.digest < d; });
    for (; at != end && at->digest == digest; ++at) {
        if (!at->sized || at->size == size) threats.push_back(at->threat);
    }
}

size_t HashIndex::MemoryBytes() const {
    return sizeof(*this) + entries_.capacity() * sizeof(Entry) +
           sizes_.capacity() * sizeof(uint64_t) + buckets_.capacity() * sizeof(uint32_t);
}

}  // namespace qmxi
