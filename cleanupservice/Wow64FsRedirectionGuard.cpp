/*
 * Turns off WOW64 file-system redirection behind a nesting count, and turns it back on when the
 * outermost level is reverted or on force. The two switch functions are looked up in kernel32 once
 * per process. They count as available only when the process runs under WOW64 and both entries
 * exist. disable() and revert() serialize on the object's critical section and hand back the
 * caller's last error. The destructor forces a revert of any open levels before it deletes the
 * lock.
 */
#include "Wow64FsRedirectionGuard.h"

namespace veltrin {

namespace {

using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, PBOOL);
using RedirectionFunction = BOOL(WINAPI*)(PVOID*);
using RevertFunction = BOOL(WINAPI*)(PVOID);

// Looked up by name: the entries are missing on systems without WOW64.
struct RedirectionSwitches {
    bool available = false;
    RedirectionFunction disable = nullptr;
    RevertFunction revert = nullptr;
};

const RedirectionSwitches& Switches() {
    static const RedirectionSwitches switches = [] {
        RedirectionSwitches found;
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        if (kernel == nullptr) return found;
        auto isWow64 =
            reinterpret_cast<IsWow64ProcessFunction>(GetProcAddress(kernel, "IsWow64Process"));
        BOOL underWow64 = FALSE;
        // A missing IsWow64Process, a failed call or a native process all leave the switches
        // unavailable.
        if (isWow64 == nullptr || !isWow64(GetCurrentProcess(), &underWow64) || !underWow64) {
            return found;
        }
        found.disable = reinterpret_cast<RedirectionFunction>(
            GetProcAddress(kernel, "Wow64DisableWow64FsRedirection"));
        found.revert = reinterpret_cast<RevertFunction>(
            GetProcAddress(kernel, "Wow64RevertWow64FsRedirection"));
        found.available = found.disable != nullptr && found.revert != nullptr;
        return found;
    }();
    return switches;
}

// Keeps the caller's last error across the switch calls.
class LastErrorKeeper {
public:
    LastErrorKeeper() : error_(GetLastError()) {}
    ~LastErrorKeeper() { SetLastError(error_); }

private:
    DWORD error_;
};

class Locked {
public:
    explicit Locked(CRITICAL_SECTION& lock) : lock_(lock) { EnterCriticalSection(&lock_); }
    ~Locked() { LeaveCriticalSection(&lock_); }

private:
    CRITICAL_SECTION& lock_;
};

}  // namespace

Wow64FsRedirectionGuard::Wow64FsRedirectionGuard() {
    InitializeCriticalSection(&lock_);
    // Settles the process-wide lookup at construction, so later calls only read the static.
    Switches();
}

Wow64FsRedirectionGuard::~Wow64FsRedirectionGuard() {
    if (CanSwitchOff()) revert(true);
    DeleteCriticalSection(&lock_);
}

bool Wow64FsRedirectionGuard::CanSwitchOff() { return Switches().available; }

void Wow64FsRedirectionGuard::disable() {
    LastErrorKeeper keep;
    Locked hold(lock_);
    // Only the first level calls the switch, and count_ grows only if that call succeeds. For
    // example, two disable() calls leave count_ at 2 and saved_ from the first call.
    if (count_ > 0 || (CanSwitchOff() && Switches().disable(&saved_))) ++count_;
}

void Wow64FsRedirectionGuard::revert(bool force) {
    LastErrorKeeper keep;
    Locked hold(lock_);
    // An unmatched revert does nothing.
    if (count_ == 0) return;
    if (force) {
        count_ = 0;
    } else if (--count_ > 0) {
        return;
    }
    // Reached only when the level count drops to 0, so two disable() calls need two revert(false)
    // calls first.
    Switches().revert(saved_);
}

}  // namespace veltrin
