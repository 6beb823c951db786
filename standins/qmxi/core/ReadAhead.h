// A thread that reads the next piece of an object while its caller matches the current one, so
// that scanning a large file takes about as long as the slower of reading and matching rather
// than both one after the other. Its owner keeps it from one object to the next: a thread started
// for every object would cost more than reading a small file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ByteReader.h"

namespace qmxi {

class ReadAhead {
public:
    ReadAhead();
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Starts `reader.Read(offset, buffer, length, ...)` on the thread (in place when no thread
    // can be started). One read at a time: the reader and the buffer are left alone until Finish
    // has answered.
    void Start(ByteReader& reader, uint64_t offset, uint8_t* buffer, size_t length);
    // Waits for the read started last and answers as ByteReader::Read did.
    bool Finish(size_t* got);

private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

}  // namespace qmxi
