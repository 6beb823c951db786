// Collects what the control object or the scan hands to an output callback: one entry per call,
// formatted as the console would show it. A capture must outlive the object it listens to (the
// control object's destructor still prints its closing lines).
#pragma once

#include "Text.h"

#include <cstdarg>
#include <string>
#include <vector>

namespace veltrin::test {

struct CapturedOutput {
    std::vector<std::wstring> lines;

    std::wstring text() const {
        std::wstring all;
        for (const std::wstring& line : lines) all += line;
        return all;
    }
    static void Callback(void* context, const wchar_t* format, va_list args) {
        static_cast<CapturedOutput*>(context)->lines.push_back(FormatWideV(format, args));
    }
};

}  // namespace veltrin::test
