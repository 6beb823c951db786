// Switches off the file-system redirection of a 32-bit process on 64-bit Windows for as long as
// a registry task runs, so that paths under the system folder mean the real one. Nested
// disable() calls count; the last revert() restores redirection. Elsewhere (a 64-bit process, a
// 32-bit Windows) it does nothing: callers ask CanSwitchOff() first.
#pragma once

#include <windows.h>

namespace veltrin {

class Wow64FsRedirectionGuard {
public:
    Wow64FsRedirectionGuard();
    ~Wow64FsRedirectionGuard();
    Wow64FsRedirectionGuard(const Wow64FsRedirectionGuard&) = delete;
    Wow64FsRedirectionGuard& operator=(const Wow64FsRedirectionGuard&) = delete;

    // True when the process runs under WOW64 and kernel32 offers both redirection switches;
    // settled once per process.
    static bool CanSwitchOff();

    // Switches redirection off (the first call) or counts one more nesting level. The caller's
    // last error is kept.
    void disable();
    // One nesting level less; redirection comes back when none is left, or at once with force.
    // The caller's last error is kept.
    void revert(bool force);

private:
    CRITICAL_SECTION lock_;
    int count_ = 0;
    PVOID saved_ = nullptr;
};

}  // namespace veltrin
