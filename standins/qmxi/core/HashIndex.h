// The whole-object hash signatures of every threat, looked up by the object's size and digest,
// so that the cost per object does not grow with the number of signatures: an object is hashed
// only when some signature has its size or no size at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Definitions.h"
#include "Sha256.h"

namespace qmxi {

class HashIndex {
public:
    explicit HashIndex(const Definitions& definitions);

    // Whether some signature could match an object of this size.
    bool NeedsDigest(uint64_t size) const;
    // Whether there is any signature (for an object whose size is known only at its end).
    bool Empty() const { return entries_.empty(); }
    // Appends the threats with a signature for this size and digest.
    void Find(uint64_t size, const Sha256Digest& digest, std::vector<size_t>& threats) const;
    size_t MemoryBytes() const;

private:
    struct Entry {
        Sha256Digest digest;
        uint64_t size;
        uint32_t threat;
        uint32_t sized;  // 0: any size
    };
    size_t BucketOf(const Sha256Digest& digest) const;

    std::vector<Entry> entries_;     // by digest
    std::vector<uint32_t> buckets_;  // where the entries of each leading digest bits begin
    unsigned bucketShift_ = 16;      // the leading 16 digest bits >> shift = bucket
    std::vector<uint64_t> sizes_;    // the sizes signatures name, ascending, each once
    bool anySize_ = false;
};

}  // namespace qmxi
