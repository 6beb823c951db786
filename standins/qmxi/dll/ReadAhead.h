// Reading ahead of the scan: while the matcher works through one chunk of a file, a thread of the
// engine reads the next chunk of the same file into a second buffer, and another opens the file
// the caller will scan next and reads its first chunk. A chunk read ahead goes through the scan's
// own handle and is waited for before any other read of that handle and before the scan of the
// file returns, so that nothing of ours reads a file once its scan is over (its disinfection, its
// removal). The next file is held open only from one scan that found nothing to the next scan.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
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
    // Hands the thread the opening of `path` into `file` (closed) to be scanned, and the read of
    // the first chunk of it that such a scan reads (`chunk` bytes, fewer for a smaller file) into
    // `into`, made large enough; false (nothing handed) when the thread cannot be started.
    bool BeginOpen(FileObject& file, const std::wstring& path, std::vector<uint8_t>& into,
                   size_t chunk);
    // Waits for the open handed last: whether the file was opened; `*length` is the read asked of
    // it, `*got` and `*read` its answer.
    bool FinishOpen(size_t* length, size_t* got, bool* read);

private:
    static DWORD WINAPI Main(void* self);
    void Serve();
    bool Start();
    void Hand();
    void Wait();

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
    // An open to be made before the read: the path, and where its first chunk goes.
    const std::wstring* openPath_ = nullptr;
    std::vector<uint8_t>* openInto_ = nullptr;
    bool opened_ = false;
    veltrin::UniqueHandle thread_;
};

// A file as the matching core reads it, with the next chunk of a front-to-back pass read ahead
// on the worker into `spare` (kept by the engine from one file to the next). Any other read
// first waits for the read ahead; so does the destructor.
// The first chunk of a file, read when the file was opened ahead of its scan.
struct FirstChunk {
    std::vector<uint8_t>* bytes = nullptr;  // none: nothing read ahead
    size_t length = 0;                      // the read asked for
    size_t got = 0;
    bool read = false;
};

class ReadAhead : public ByteReader {
public:
    ReadAhead(FileObject& file, ReadWorker& worker, std::vector<uint8_t>& spare,
              FirstChunk first = {})
        : file_(file), worker_(worker), spare_(spare), first_(first) {}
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
    FirstChunk first_;  // given up at the first read that is not of it
    bool pending_ = false;
    uint64_t aheadOffset_ = 0;
    size_t aheadLength_ = 0;
};

// The file the caller said it will scan next, opened (and its first chunk read) on a thread of
// its own while the current file is scanned. The engine lets it go before anything that may act
// on a file: after a scan that found something or failed, before a disinfection or a cleanup.
class OpenAhead {
public:
    OpenAhead() = default;
    OpenAhead(const OpenAhead&) = delete;
    OpenAhead& operator=(const OpenAhead&) = delete;

    // Starts opening `path` for a scan that reads `chunk` bytes at a time; nothing when an open
    // is already held.
    void Start(const std::wstring& path, size_t chunk);
    // The file opened ahead when it is the one at `path` and it could be opened, with its first
    // chunk, which changes places with `into` (the next open reads into what `into` held, so
    // that it cannot write over the chunk of the file being scanned); else none, and any file
    // opened ahead closed.
    std::unique_ptr<FileObject> Take(const std::wstring& path, std::vector<uint8_t>& into,
                                     FirstChunk& first);
    // Waits for the open under way, if any, and closes what it opened.
    void Drop();
    bool Holds() const { return handed_; }

private:
    ReadWorker worker_;
    std::unique_ptr<FileObject> file_;
    std::wstring path_;
    bool handed_ = false;
    std::vector<uint8_t> chunk_;
};

// Whether scans read ahead: not on a single processor, where the thread would only take turns
// with the matcher. QMXI_READ_AHEAD set to "0" or "1" decides instead: for the tests that set a
// scan read ahead against one read a chunk at a time.
bool ReadAheadWanted();

}  // namespace qmxi
