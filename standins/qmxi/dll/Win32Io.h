// The matching core's readers and writers over Windows files, devices and callers' streams.
#pragma once

#include <windows.h>

#include <string>

#include "Disinfect.h"
#include "Qmxi.h"
#include "Scanner.h"
#include "ScopedHandles.h"

namespace qmxi {

// A file opened for reading (or reading and writing), read at explicit offsets.
class FileObject : public WritableObject {
public:
    FileObject() = default;
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;
    ~FileObject() override;

    // False when the file cannot be opened; GetLastError says why.
    bool Open(const std::wstring& path, bool write);
    // Opens a file to be read by a scan that leaves its last-access time as it found it (unless
    // its attributes may not be written); false as Open.
    bool OpenKeepingAccessTime(const std::wstring& path);
    // Opens a file to be read without following a link: a symbolic link or junction is opened
    // itself (its attributes say so), so that what the handle says is of the name's own entry.
    // False as Open.
    bool OpenItself(const std::wstring& path);
    // Creates a new, empty file for reading, writing and deleting, failing when one of that name
    // exists (ERROR_FILE_EXISTS); false as Open.
    bool CreateNew(const std::wstring& path);
    // Creates an empty file in the temporary folder, deleted when it is closed; false as Open.
    bool CreateTemporary();
    // Lets go of the file (its last-access time put back first, as for a scan's read).
    void Close();
    HANDLE Handle() const { return file_.get(); }
    uint64_t Size() const override { return size_; }
    bool Read(uint64_t offset, void* buffer, size_t length, size_t* got) override;
    bool Write(uint64_t offset, const void* data, size_t length) override;
    bool Truncate(uint64_t length) override;

private:
    bool OpenWith(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                  DWORD flags);
    bool MoveTo(uint64_t offset);

    veltrin::UniqueHandle file_;
    uint64_t size_ = 0;
    static const uint64_t kUnknownPosition = ~uint64_t(0);
    uint64_t position_ = 0;  // where the file pointer stands (after a failed call: not known)
    bool keepAccessTime_ = false;
    FILETIME lastAccess_ = {};  // as found at the open
};

// A caller's stream; seeks only when a read does not continue where the last one ended, so
// that a stream read front to back never needs its (32-bit) seek.
class StreamReader : public ByteReader {
public:
    explicit StreamReader(IQmxiStream* stream) : stream_(stream) {}
    [[nodiscard]] HRESULT Start();
    uint64_t Size() const override { return size_; }
    bool Read(uint64_t offset, void* buffer, size_t length, size_t* got) override;

private:
    IQmxiStream* stream_;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
};

// Temporary files for nested archives too large to hold in memory.
class TemporaryFiles : public SpillStore {
public:
    std::unique_ptr<SpillFile> Create(Code& why) override;
};

}  // namespace qmxi
