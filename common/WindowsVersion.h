// The version of the running Windows, asked in one place: every program and library decides by
// the predicates below, all of which read the one version record. A test puts a record of its
// choosing in the system's place (WindowsVersionSource) to see each branch that depends on it.
#pragma once

#include <windows.h>

namespace veltrin {

// Fills the record; false when the system does not answer.
using WindowsVersionQuery = bool (*)(OSVERSIONINFOEXW& version);

// The system's answer.
inline bool SystemWindowsVersion(OSVERSIONINFOEXW& version) {
    version = OSVERSIONINFOEXW();
    version.dwOSVersionInfoSize = sizeof(version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version)) != FALSE;
#pragma GCC diagnostic pop
}

// The query the predicates ask: the system's, unless a test has put its own in its place.
inline WindowsVersionQuery& WindowsVersionSource() {
    static WindowsVersionQuery query = &SystemWindowsVersion;
    return query;
}

inline bool QueryWindowsVersion(OSVERSIONINFOEXW& version) {
    return WindowsVersionSource()(version);
}

// The platform id (VER_PLATFORM_WIN32_NT, VER_PLATFORM_WIN32_WINDOWS ...), 0 when unknown.
inline DWORD WindowsPlatformId() {
    OSVERSIONINFOEXW version;
    return QueryWindowsVersion(version) ? version.dwPlatformId : DWORD(0);
}

// Major version times 100 plus the minor version (XP is 501), 0 when unknown.
inline int WindowsVersion() {
    OSVERSIONINFOEXW version;
    if (!QueryWindowsVersion(version)) return 0;
    return static_cast<int>(version.dwMajorVersion * 100 + version.dwMinorVersion);
}

// True on Windows XP (5.1) and later.
inline bool IsWindowsXpOrLater() { return WindowsVersion() >= 501; }

// True on Windows 95/98/Me, or when the version cannot be asked.
inline bool IsWindows9x() {
    OSVERSIONINFOEXW version;
    return !QueryWindowsVersion(version) || version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
}

// Whether the system runs Terminal Services as such records it: on an NT system of version 5 or
// later, every suite of the mask is present. Unknown (asked otherwise) on earlier NT systems;
// false on any other platform.
enum class TerminalSuite { absent, present, askRegistry };
inline TerminalSuite TerminalServicesSuite() {
    OSVERSIONINFOEXW version;
    if (!QueryWindowsVersion(version) || version.dwPlatformId != VER_PLATFORM_WIN32_NT)
        return TerminalSuite::absent;
    if (version.dwMajorVersion < 5) return TerminalSuite::askRegistry;
    const WORD wanted = VER_SUITE_TERMINAL | VER_SUITE_SINGLEUSERTS;
    return (version.wSuiteMask & wanted) == wanted ? TerminalSuite::present
                                                   : TerminalSuite::absent;
}

}  // namespace veltrin
