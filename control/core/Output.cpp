/*
 * Prints formatted lines to wherever the output sink currently points. OutputSink::VPrint turns a
 * target into an OutputRoute (console stream, open pipe with a one-letter prefix, caller callback,
 * open log), and RouteOutput delivers one line along it. The line is formatted at most once, and
 * only when a stream or the log needs the text; a callback receives the format and arguments
 * instead.
 */
#include "Output.h"

#include "OutputSink.h"
#include "SystemInfo.h"
#include "Text.h"

#include <windows.h>
#include <io.h>

#include <ctime>
#include <cwchar>
#include <string>

namespace veltrin {

namespace {

// Console text: wide on a real console, narrow in the ANSI code page when redirected.
void WriteConsoleText(FILE* stream, const std::wstring& text) {
    // A real console takes UTF-16 directly; buffered narrow output is flushed first so lines keep
    // their order.
    if (IsConsole(stream)) {
        std::fflush(stream);
        DWORD written = 0;
        WriteConsoleW(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), text.data(),
                      static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    const std::string narrow = WideToNarrow(text);
    const int descriptor = _fileno(stream);
    // Without a descriptor or OS handle, the text goes through the stream's own buffer instead.
    if (descriptor < 0 || _get_osfhandle(descriptor) == -1) {
        std::fwrite(narrow.data(), 1, narrow.size(), stream);
        return;
    }
    // The whole text in one write, translated as the stream would (text mode): the run-time
    // library gives standard output on a character device (NUL, a serial port) no buffer, and
    // would write such a stream one character at a time, each a system call.
    std::fflush(stream);
    _write(descriptor, narrow.data(), static_cast<unsigned>(narrow.size()));
}

std::string LogTimeStamp() {
    const std::time_t now = std::time(nullptr);
    // A failed clock or conversion yields an empty stamp, and the log line then starts with a bare
    // tab.
    const std::tm* local = now == static_cast<std::time_t>(-1) ? nullptr : std::localtime(&now);
    char stamp[32];
    if (local == nullptr || std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", local) == 0) {
        return std::string();
    }
    return stamp;
}

}  // namespace

bool IsConsole(FILE* stream) {
    const intptr_t handle = _get_osfhandle(_fileno(stream));
    DWORD mode = 0;
    // GetConsoleMode fails for files, pipes and devices such as NUL, so only real consoles pass.
    return handle != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode);
}

void RouteOutput(const OutputRoute& route, const wchar_t* format, va_list args) {
    std::wstring message;
    bool formatted = false;
    // Formats lazily and once: a route with only a callback never formats, while a stream plus the
    // log share one string.
    auto text = [&]() -> const std::wstring& {
        if (!formatted) {
            message = FormatWideV(format, args);
            formatted = true;
        }
        return message;
    };

    FILE* stream = route.pipe ? route.pipe : route.console;
    if (stream != nullptr) {
        if (route.pipe) std::fwrite(&route.pipePrefix, sizeof(wchar_t), 1, stream);
        if (route.callback != nullptr) {
            va_list copy;
            // The callback gets a copy because args is still needed afterwards to format the text
            // for the log.
            va_copy(copy, args);
            route.callback(route.callbackContext, format, copy);
            va_end(copy);
        } else {
            if (route.pipe) {
                // Untranslated: the pipe carries UTF-16LE code units.
                std::fwrite(text().data(), sizeof(wchar_t), text().size(), stream);
            } else {
                WriteConsoleText(stream, text());
            }
            std::fflush(stream);
        }
    }

    if (route.log != nullptr) {
        // Empty formats and a bare newline get no time stamp, so blank lines stay blank in the
        // log.
        if (format != nullptr && format[0] != L'\0' && std::wcscmp(format, L"\n") != 0) {
            const std::string stamp = LogTimeStamp() + "\t";
            std::fputs(stamp.c_str(), route.log);
        }
        const std::string narrow = WideToNarrow(text());
        std::fwrite(narrow.data(), 1, narrow.size(), route.log);
        std::fflush(route.log);
    }
}

}  // namespace veltrin

namespace veltrin {

void OutputSink::Print(printftarget target, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    VPrint(target, format, args);
    va_end(args);
}

void OutputSink::VPrint(printftarget target, const wchar_t* format, va_list args) {
    OutputRoute route;
    if (target == printf_error) {
        route.console = stderr;
    } else if (target == printf_output || (target == printf_log && debug_)) {
        route.console = stdout;
    }
    route.pipe = pipe_.get();
    // Any target other than error and output is tagged 'l' on the pipe.
    route.pipePrefix = target == printf_error ? L'e' : target == printf_output ? L'o' : L'l';
    route.callback = callback_;
    route.callbackContext = callbackContext_;
    route.log = log_.get();
    RouteOutput(route, format, args);
}

DWORD OutputSink::PrintFailure(DWORD error, const std::wstring& what, printftarget target,
                               const wchar_t* end) {
    // For example, this prints "Open failed (message)\n" and returns the same error, so a caller
    // can return it directly.
    Print(target, L"%s (%s)%s", what.c_str(), ErrorText(error).c_str(), end);
    return error;
}

void OutputSink::SetCallback(Callback callback, void* context) {
    callback_ = callback;
    callbackContext_ = context;
}

bool OutputSink::OpenLog(const std::wstring& path) {
    // The log is appended to, and created when missing.
    log_ = ShareStream(UniqueStream(_wfopen(path.c_str(), L"a+")));
    return log_ != nullptr;
}

void OutputSink::Close() {
    pipe_.reset();
    log_.reset();
}

}  // namespace veltrin
