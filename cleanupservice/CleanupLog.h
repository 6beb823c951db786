// The clean-up service's own log: UTF-16LE text without a byte-order mark, always appended to,
// every write going straight to the file. One per process; a log that is not open (or failed to
// open) swallows what is written to it, so the work never depends on it.
//
//   CleanupLog::Instance().Write(L"Delete key '").Write(location).Write(L"'");
#pragma once

#include "ScopedHandles.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace veltrin {

class CleanupLog {
public:
    static CleanupLog& Instance();

    CleanupLog(const CleanupLog&) = delete;
    CleanupLog& operator=(const CleanupLog&) = delete;

    // Opens (creating if needed) the file for appending; a log open before is closed first.
    // 0, or the HRESULT of the failed open or seek.
    HRESULT Open(const std::wstring& path);
    const std::wstring& Path() const { return path_; }

    // The code units of the text without its terminator; errors are ignored.
    CleanupLog& Write(const std::wstring& text);
    // The decimal text of the number.
    CleanupLog& Write(std::int32_t number);

private:
    CleanupLog() = default;

    UniqueHandle file_;
    std::wstring path_;
};

}  // namespace veltrin
