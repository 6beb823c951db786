// The matching core's readers and writers over Windows files, devices and callers' streams.
#pragma once

#include <windows.h>

#include <string>

#include "Disinfect.h"
#include "Qmxi.h"
#include "ScopedHandles.h"

namespace qmxi {

// A file opened for reading (or reading and writing), read at explicit offsets.
class FileObject : public WritableObject {
public:
    // False when the file cannot be opened; GetLastError says why.
    bool Open(const std::wstring& path, bool write);
    uint64_t Size() const override { return size_; }
    bool Read(uint64_t offset, void* buffer, size_t length, size_t* got) override;
    bool Write(uint64_t offset, const void* data, size_t length) override;
    bool Truncate(uint64_t length) override;

private:
    veltrin::UniqueHandle file_;
    uint64_t size_ = 0;
};

// A caller's stream; seeks only when a read does not continue where the last one ended, so
// that a stream read front to back never needs its (32-bit) seek.
class StreamReader : public ByteReader {
public:
    explicit StreamReader(IQmxiStream* stream) : stream_(stream) {}
    HRESULT Start();
    uint64_t Size() const override { return size_; }
    bool Read(uint64_t offset, void* buffer, size_t length, size_t* got) override;

private:
    IQmxiStream* stream_;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
};

}  // namespace qmxi
