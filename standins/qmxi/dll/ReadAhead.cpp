#include "ReadAhead.h"

namespace qmxi {

ReadWorker::~ReadWorker() {
    if (!thread_) return;
    AcquireSRWLockExclusive(&lock_);
    while (job_ == Job::handed) SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
    quit_ = true;
    ReleaseSRWLockExclusive(&lock_);
    WakeAllConditionVariable(&changed_);
    WaitForSingleObject(thread_.get(), INFINITE);
}

bool ReadWorker::Begin(FileObject& file, uint64_t offset, uint8_t* into, size_t length) {
    if (!thread_) {
        thread_.reset(CreateThread(nullptr, 0, &ReadWorker::Main, this, 0, nullptr));
        if (!thread_) return false;
    }
    AcquireSRWLockExclusive(&lock_);
    file_ = &file;
    offset_ = offset;
    into_ = into;
    length_ = length;
    job_ = Job::handed;
    ReleaseSRWLockExclusive(&lock_);
    WakeAllConditionVariable(&changed_);
    return true;
}

bool ReadWorker::Finish(size_t* got) {
    AcquireSRWLockExclusive(&lock_);
    while (job_ == Job::handed) SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
    job_ = Job::none;
    *got = got_;
    const bool read = read_;
    ReleaseSRWLockExclusive(&lock_);
    return read;
}

DWORD WINAPI ReadWorker::Main(void* self) {
    static_cast<ReadWorker*>(self)->Serve();
    return 0;
}

void ReadWorker::Serve() {
    AcquireSRWLockExclusive(&lock_);
    for (;;) {
        while (job_ != Job::handed && !quit_)
            SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
        if (quit_) break;
        FileObject* file = file_;
        const uint64_t offset = offset_;
        uint8_t* into = into_;
        const size_t length = length_;
        ReleaseSRWLockExclusive(&lock_);
        size_t got = 0;
        const bool read = file->Read(offset, into, length, &got);
        AcquireSRWLockExclusive(&lock_);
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
    return file_.Read(offset, buffer, length, got);
}

bool ReadAhead::ReadInto(uint64_t offset, std::vector<uint8_t>& buffer, size_t length,
                         size_t* got) {
    bool read = false;
    if (pending_ && offset == aheadOffset_ && length == aheadLength_) {
        pending_ = false;
        read = worker_.Finish(got);
        // The bytes are in the spare buffer: it becomes the caller's, and the caller's the spare.
        if (read) buffer.swap(spare_);
    } else {
        Settle();
        read = file_.Read(offset, buffer.data(), length, got);
    }
    // A full chunk short of the end: the next one is read while this one is matched.
    if (read && *got == length && offset + length < file_.Size()) {
        if (spare_.size() < length) spare_.resize(length);
        pending_ = worker_.Begin(file_, offset + length, spare_.data(), length);
        aheadOffset_ = offset + length;
        aheadLength_ = length;
    }
    return read;
}

bool ReadAheadWanted() {
    wchar_t setting[8];
    const DWORD length = GetEnvironmentVariableW(L"QMXI_READ_AHEAD", setting, ARRAYSIZE(setting));
    if (length == 1 && (setting[0] == L'0' || setting[0] == L'1')) return setting[0] == L'1';
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return false;
    return (process & (process - 1)) != 0;  // more than one processor
}

}  // namespace qmxi
