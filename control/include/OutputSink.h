// The one way out for every line the system prints. The control object owns the sink and hands it
// to the scan by reference; both print through it. A line has a target: an error goes to standard
// error, output to standard output, a log line to the log alone (and to standard output in debug
// mode). Whatever the target, the line goes to the output pipe in place of the console when one is
// open (prefixed with 'e', 'o' or 'l'), to a caller's callback in place of the console write when
// one is set, and to the log file with a time stamp.
#pragma once

#include "ScopedHandles.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

namespace veltrin {

struct OutputTargets {
    enum printftarget { printf_error = 0, printf_output = 1, printf_log = 2 };
};

class OutputSink : public OutputTargets {
public:
    using Callback = void (*)(void* context, const wchar_t* format, va_list args);

    void Print(printftarget target, const wchar_t* format, ...);
    void VPrint(printftarget target, const wchar_t* format, va_list args);
    // Prints "<what> (<the error's text>)" and `end` to the target and returns the error: a
    // failure reported and passed on in one step.
    DWORD PrintFailure(DWORD error, const std::wstring& what, printftarget target = printf_error,
                       const wchar_t* end = L"\n");

    void SetCallback(Callback callback, void* context);
    // Debug mode: log lines are shown on the console as well.
    void SetDebug(bool on) { debug_ = on; }
    bool Debug() const { return debug_; }

    // A copy of the sink shares its pipe and log; each closes when its last holder lets go.
    void SetPipe(UniqueStream pipe) { pipe_ = ShareStream(std::move(pipe)); }
    bool HasPipe() const { return pipe_ != nullptr; }
    // Opens the log file for appending; false when it cannot be opened.
    bool OpenLog(const std::wstring& path);
    bool HasLog() const { return log_ != nullptr; }
    // Lets go of the pipe and the log.
    void Close();

private:
    std::shared_ptr<FILE> log_;
    std::shared_ptr<FILE> pipe_;
    Callback callback_ = nullptr;
    void* callbackContext_ = nullptr;
    bool debug_ = false;
};

}  // namespace veltrin
