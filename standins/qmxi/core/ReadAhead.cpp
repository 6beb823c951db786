#include "ReadAhead.h"

#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <condition_variable>
#include <mutex>
#endif

namespace qmxi {
namespace {

// The lock and the wake-up the two threads share. On Windows these are the slim lock and the
// condition variable of the system, which wait inside the process; the C++ library's waits go
// through semaphores and events there, and under Wine each of those is a round trip to its server,
// paid twice for every piece.
#ifdef _WIN32
class Gate {
public:
    void Lock() { AcquireSRWLockExclusive(&lock_); }
    void Unlock() { ReleaseSRWLockExclusive(&lock_); }
    // Called with the lock held; holds it again on return.
    void Wait() { SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0); }
    void WakeOther() { WakeAllConditionVariable(&changed_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
};
#else
class Gate {
public:
    void Lock() { lock_.lock(); }
    void Unlock() { lock_.unlock(); }
    void Wait() {
        std::unique_lock<std::mutex> held(lock_, std::adopt_lock);
        changed_.wait(held);
        held.release();
    }
    void WakeOther() { changed_.notify_all(); }

private:
    std::mutex lock_;
    std::condition_variable changed_;
};
#endif

}  // namespace

struct ReadAhead::Shared {
    Gate gate;
    // The read asked for (`asked`), and its answer once `answered`.
    bool asked = false;
    bool answered = false;
    bool quit = false;
    ByteReader* reader = nullptr;
    uint64_t offset = 0;
    uint8_t* buffer = nullptr;
    size_t length = 0;
    bool ok = false;
    size_t got = 0;
    std::thread thread;

    // The thread's loop: one read for each one asked for, until told to quit.
    void Serve() {
        gate.Lock();
        for (;;) {
            while (!asked && !quit) gate.Wait();
            if (!asked) break;
            asked = false;
            gate.Unlock();
            Answer();
            gate.Lock();
            answered = true;
            gate.WakeOther();
        }
        gate.Unlock();
    }

    void Answer() {
        got = 0;
        try {
            ok = reader->Read(offset, buffer, length, &got);
        } catch (...) {
            ok = false;  // a reader that throws is a reader that could not read
        }
    }
};

ReadAhead::ReadAhead() : shared_(new Shared) {}

ReadAhead::~ReadAhead() {
    if (!shared_->thread.joinable()) return;
    shared_->gate.Lock();
    shared_->quit = true;
    shared_->gate.WakeOther();
    shared_->gate.Unlock();
    shared_->thread.join();
}

void ReadAhead::Start(ByteReader& reader, uint64_t offset, uint8_t* buffer, size_t length) {
    Shared& s = *shared_;
    if (!s.thread.joinable()) {
        try {
            s.thread = std::thread([&s] { s.Serve(); });
        } catch (const std::system_error&) {
        }
    }
    s.gate.Lock();
    s.reader = &reader;
    s.offset = offset;
    s.buffer = buffer;
    s.length = length;
    s.answered = false;
    s.asked = s.thread.joinable();
    if (s.asked) s.gate.WakeOther();
    s.gate.Unlock();
    if (!s.thread.joinable()) {
        s.Answer();
        s.answered = true;
    }
}

bool ReadAhead::Finish(size_t* got) {
    Shared& s = *shared_;
    s.gate.Lock();
    while (!s.answered) s.gate.Wait();
    s.answered = false;
    *got = s.got;
    const bool ok = s.ok;
    s.gate.Unlock();
    return ok;
}

}  // namespace qmxi
