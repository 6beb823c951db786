/*
 * Runs one thread per ReadWorker. Under an SRW lock the thread is handed either a plain read or an
 * open followed by a read of the first chunk, and the job moves none → handed → done, signalled
 * through one condition variable. ReadAhead uses a worker to read the next equal-sized chunk into
 * a spare buffer, and trades buffers with the caller when exactly that chunk is asked for.
 * OpenAhead uses its own worker to open the next file and read its first chunk. Each Begin must be
 * matched by a Finish, or by Settle or Drop, before the next hand-off, because the thread works
 * through pointers into the caller's objects.
 */
#include "ReadAhead.h"

#include <algorithm>
#include <new>

namespace qmxi {

// Wait returns with the lock held and no job in hand. Quit is set under that lock, then the lock
// is released and all waiters are woken, so Serve leaves its loop; the thread is then joined.
ReadWorker::~ReadWorker() {
    if (!thread_) return;
    Wait();
    quit_ = true;
    ReleaseSRWLockExclusive(&lock_);
    WakeAllConditionVariable(&changed_);
    WaitForSingleObject(thread_.get(), INFINITE);
}

bool ReadWorker::Start() {
    // The thread is created at the first job. If creation fails, thread_ stays empty and the next
    // job tries again.
    if (!thread_) thread_.reset(CreateThread(nullptr, 0, &ReadWorker::Main, this, 0, nullptr));
    return bool(thread_);
}

// Called with the lock held, the job's fields set.
void ReadWorker::Hand() {
    // The caller's lock is released only after the job is marked handed, so Serve never sees
    // half-set fields.
    job_ = Job::handed;
    ReleaseSRWLockExclusive(&lock_);
    WakeAllConditionVariable(&changed_);
}

// Takes the lock and waits there for the job in hand to be done.
void ReadWorker::Wait() {
    AcquireSRWLockExclusive(&lock_);
    while (job_ == Job::handed) SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
    job_ = Job::none;
}

bool ReadWorker::Begin(FileObject& file, uint64_t offset, uint8_t* into, size_t length) {
    if (!Start()) return false;
    AcquireSRWLockExclusive(&lock_);
    file_ = &file;
    offset_ = offset;
    into_ = into;
    length_ = length;
    // A null open path is what tells Serve that this is a plain read.
    openPath_ = nullptr;
    openInto_ = nullptr;
    Hand();
    return true;
}

bool ReadWorker::Finish(size_t* got) {
    Wait();
    *got = got_;
    const bool read = read_;
    ReleaseSRWLockExclusive(&lock_);
    return read;
}

bool ReadWorker::BeginOpen(FileObject& file, const std::wstring& path, std::vector<uint8_t>& into,
                           size_t chunk) {
    if (!Start()) return false;
    AcquireSRWLockExclusive(&lock_);
    file_ = &file;
    // An open job always reads from the start of the file; length_ carries the chunk size, which
    // Serve may shrink.
    offset_ = 0;
    length_ = chunk;
    openPath_ = &path;
    openInto_ = &into;
    Hand();
    return true;
}

bool ReadWorker::FinishOpen(size_t* length, size_t* got, bool* read) {
    Wait();
    *length = length_;
    *got = got_;
    *read = read_;
    const bool opened = opened_;
    ReleaseSRWLockExclusive(&lock_);
    return opened;
}

DWORD WINAPI ReadWorker::Main(void* self) {
    static_cast<ReadWorker*>(self)->Serve();
    return 0;
}

void ReadWorker::Serve() {
    AcquireSRWLockExclusive(&lock_);
    for (;;) {
        // The job's fields are copied under the lock and the lock is released, so the file
        // operations run unlocked while the handing side blocks in Wait.
        while (job_ != Job::handed && !quit_)
            SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
        if (quit_) break;
        FileObject* file = file_;
        const uint64_t offset = offset_;
        uint8_t* into = into_;
        size_t length = length_;
        const std::wstring* openPath = openPath_;
        std::vector<uint8_t>* openInto = openInto_;
        ReleaseSRWLockExclusive(&lock_);
        bool opened = true, read = false;
        size_t got = 0;
        if (openPath == nullptr) {
            read = file->Read(offset, into, length, &got);
        } else if ((opened = file->OpenKeepingAccessTime(*openPath))) {
            // As the scan reads: no more than the file's size and at least a byte; an empty
            // file is not read at all.
            const uint64_t size = file->Size();
            // Worked example with a chunk of 65536: a file of 1000 bytes reads 1000, and a file of
            // 0 bytes gives length 1, but the size check below skips the read, so read is true
            // with got 0.
            length = size_t(std::min<uint64_t>(length, std::max<uint64_t>(size, 1)));
            try {
                if (openInto->size() < length) openInto->resize(length);
                read = size == 0 || file->Read(0, openInto->data(), length, &got);
            } catch (const std::bad_alloc&) {
                read = false;  // the scan reads it itself
            }
        }
        AcquireSRWLockExclusive(&lock_);
        opened_ = opened;
        // The shrunk length is written back so that FinishOpen reports the read actually asked;
        // ReadInto compares it with the caller's length.
        length_ = length;
        got_ = got;
        read_ = read;
        job_ = Job::done;
        WakeAllConditionVariable(&changed_);
    }
    ReleaseSRWLockExclusive(&lock_);
}

void ReadAhead::Settle() {
    if (!pending_) return;
    size_t got = 0;
    (void)worker_.Finish(&got);
    pending_ = false;
}

bool ReadAhead::Read(uint64_t offset, void* buffer, size_t length, size_t* got) {
    Settle();
    // Any other read gives up the first chunk kept from the open.
    first_.bytes = nullptr;
    return file_.Read(offset, buffer, length, got);
}

bool ReadAhead::ReadInto(uint64_t offset, std::vector<uint8_t>& buffer, size_t length,
                         size_t* got) {
    bool read = false;
    // The chunk read at open is used only when the caller asks, from offset 0, for exactly the
    // length that was read.
    if (first_.bytes != nullptr && first_.read && offset == 0 && length == first_.length) {
        // Read when the file was opened ahead: the bytes change places with the caller's buffer.
        read = true;
        *got = first_.got;
        // The caller's buffer now holds the chunk, and the buffer it held goes back to OpenAhead
        // through first_.bytes.
        buffer.swap(*first_.bytes);
    } else if (pending_ && offset == aheadOffset_ && length == aheadLength_) {
        pending_ = false;
        read = worker_.Finish(got);
        // The bytes are in the spare buffer: it becomes the caller's, and the caller's the spare.
        if (read) buffer.swap(spare_);
    } else {
        Settle();
        // The buffer is not resized here, so it must already hold at least `length` bytes.
        read = file_.Read(offset, buffer.data(), length, got);
    }
    first_.bytes = nullptr;
    // A full chunk short of the end: the next one is read while this one is matched.
    if (read && *got == length && offset + length < file_.Size()) {
        if (spare_.size() < length) spare_.resize(length);
        // If the thread cannot start, pending_ stays false and the next read falls to a plain
        // read.
        pending_ = worker_.Begin(file_, offset + length, spare_.data(), length);
        aheadOffset_ = offset + length;
        aheadLength_ = length;
    }
    return read;
}

void OpenAhead::Start(const std::wstring& path, size_t chunk) {
    // A second Start while an open is held is ignored, even for another path.
    if (handed_) return;
    file_ = std::make_unique<FileObject>();
    path_ = path;
    // path_ is a member, so the pointer the worker holds to it stays valid until the open is
    // finished.
    handed_ = worker_.BeginOpen(*file_, path_, chunk_, chunk);
    if (!handed_) file_.reset();
}

std::unique_ptr<FileObject> OpenAhead::Take(const std::wstring& path, std::vector<uint8_t>& into,
                                            FirstChunk& first) {
    if (!handed_) return nullptr;
    // For any other path, the open under way is waited for and its file closed.
    if (path != path_) {
        Drop();
        return nullptr;
    }
    handed_ = false;
    FirstChunk read;
    if (!worker_.FinishOpen(&read.length, &read.got, &read.read)) {
        file_.reset();
        return nullptr;
    }
    // The caller gets the chunk, and chunk_ keeps the caller's old buffer for the next open to
    // read into.
    into.swap(chunk_);
    read.bytes = &into;
    first = read;
    return std::move(file_);
}

void OpenAhead::Drop() {
    if (!handed_) return;
    handed_ = false;
    FirstChunk ignored;
    (void)worker_.FinishOpen(&ignored.length, &ignored.got, &ignored.read);
    file_.reset();
}

bool ReadAheadWanted() {
    wchar_t setting[8];
    const DWORD length = GetEnvironmentVariableW(L"QMXI_READ_AHEAD", setting, ARRAYSIZE(setting));
    // Only exactly "0" or "1" decides. A longer value, including one too long for the buffer,
    // gives a length other than 1 and falls through to the processor count.
    if (length == 1 && (setting[0] == L'0' || setting[0] == L'1')) return setting[0] == L'1';
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return false;
    // x & (x - 1) clears the lowest set bit: 0b0100 gives 0 (one processor), while 0b0101 gives
    // 0b0100 (two or more).
    return (process & (process - 1)) != 0;  // more than one processor
}

}  // namespace qmxi
