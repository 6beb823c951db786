// Reading a file ahead of its scan: while the matcher works through one chunk of a file, a thread
// of the engine reads the next chunk of the same file into a second buffer. One read is in hand
// at a time, of the file being scanned only, through the scan's own handle; it is waited for
// before any other read of that handle and before the scan of the file returns, so that nothing
// of ours reads a file once its scan is over (its disinfection, its removal).
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "ScopedHandles.h"
#include "Win32Io.h"

namespace qmxi {

// The engine's reading thread, started at its first read and ended with its owner.
class ReadWorker {
public:
    ReadWorker() = default;
    ReadWorker(const ReadWorker&) = delete;
    ReadWorker& operator=(const ReadWorker&) = delete;
    // Waits for the read in hand, then ends the thread.
    ~ReadWorker();

    // Hands the thread a read of `length` bytes at `offset` into `into`; false (nothing handed)
    // when the thread cannot be started. Only one read at a time: the last must be finished.
    bool Begin(FileObject& file, uint64_t offset, uint8_t* into, size_t length);
    // Waits for the read handed last: FileObject::Read's answer.
    bool Finish(size_t* got);

private:
    static DWORD WINAPI Main(void* self);
    void Serve();

    enum class Job { none, handed, done };
    SRWLOCK lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
    Job job_ = Job::none;
    bool quit_ = false;
    FileObject* file_ = nullptr;
    uint64_t offset_ = 0;
    uint8_t* into_ = nullptr;
    size_t length_ = 0;
    size_t got_ = 0;
    bool read_ = false;
    veltrin::UniqueHandle thread_;
};

// A file as the matching core reads it, with the next chunk of a front-to-back pass read ahead
// on the worker into `spare` (kept by the engine from one file to the next). Any other read
// first waits for the read ahead; so does the destructor.
class ReadAhead : public ByteReader {
public:
    ReadAhead(FileObject& file, ReadWorker& worker, std::vector<uint8_t>& spare)
        : file_(file), worker_(worker), spare_(spare) {}
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() override { Settle(); }

    uint64_t Size() const override { return file_.Size(); }
    bool Read(uint64_t offset, void* buffer, size_t length, size_t* got) override;
    bool ReadInto(uint64_t offset, std::vector<uint8_t>& buffer, size_t length,
                  size_t* got) override;

private:
    // Waits for the read in hand, if any, and forgets it.
    void Settle();

    FileObject& file_;
    ReadWorker& worker_;
    std::vector<uint8_t>& spare_;
    bool pending_ = false;
    uint64_t aheadOffset_ = 0;
    size_t aheadLength_ = 0;
};

// Whether scans read ahead: not on a single processor, where the thread would only take turns
// with the matcher. QMXI_READ_AHEAD set to "0" or "1" decides instead: for the tests that set a
// scan read ahead against one read a chunk at a time.
bool ReadAheadWanted();

}  // namespace qmxi
