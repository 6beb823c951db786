// Carrying out a threat's disinfection recipe on an object that can be rewritten. The whole plan
// (every write and the final length) is worked out and checked against the object before the
// first byte changes, so a recipe that does not fit leaves the object as it was.
#pragma once

#include <cstdint>

#include "ByteReader.h"
#include "Definitions.h"
#include "QmxiCodes.h"

namespace qmxi {

class WritableObject : public ByteReader {
public:
    virtual bool Write(uint64_t offset, const void* data, size_t length) = 0;
    virtual bool Truncate(uint64_t length) = 0;
};

// kOk; kCannotDisinfect (no recipe, or a recipe that needs a match and there is none);
// kDisinfectFailed (the recipe does not fit this object, or writing failed).
[[nodiscard]] Code Disinfect(const Threat& threat, uint64_t matchOffset, WritableObject& object);

}  // namespace qmxi
