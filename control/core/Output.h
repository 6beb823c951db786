// The routing of one line: to the console stream, or to the output pipe with a one-character
// prefix; to a caller's callback in place of the stream write; and to the log file with a time
// stamp. The output sink (OutputSink.h) routes every line it prints through it.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace veltrin {

using OutputCallback = void (*)(void* context, const wchar_t* format, va_list args);

struct OutputRoute {
    FILE* console = nullptr;    // standard output or error, or none
    FILE* pipe = nullptr;       // the output pipe; replaces the console when open
    wchar_t pipePrefix = L'o';  // 'e', 'o' or 'l'
    OutputCallback callback = nullptr;
    void* callbackContext = nullptr;
    FILE* log = nullptr;
};

void RouteOutput(const OutputRoute& route, const wchar_t* format, va_list args);

// True when the stream is a console (a character device), not a file or pipe.
bool IsConsole(FILE* stream);

}  // namespace veltrin
