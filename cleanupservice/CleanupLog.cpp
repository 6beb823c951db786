/*
 * Keeps one process-wide append-only log handle. Open replaces the held handle with one positioned
 * at the end of the file, and both Write overloads send raw UTF-16 code units through it. They do
 * nothing when no handle is held.
 */
#include "CleanupLog.h"

#include "StringConvert.h"
#include "SystemUtil.h"

namespace veltrin {

CleanupLog& CleanupLog::Instance() {
    // A function-local static, made on the first call and shared for the process's lifetime.
    static CleanupLog log;
    return log;
}

HRESULT CleanupLog::Open(const std::wstring& path) {
    path_ = path;
    // The reset closes any handle held before, even when the new open fails. The sharing flags let
    // other processes read and write the log while it is open.
    file_.reset(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file_) return HResultFromLastError();
    LARGE_INTEGER none = {};
    if (!SetFilePointerEx(file_.get(), none, nullptr, FILE_END)) {
        const HRESULT result = HResultFromLastError();
        // A handle that could not seek to the end is dropped, so later writes cannot land at the
        // start of an existing file.
        file_.reset();
        return result;
    }
    return S_OK;
}

CleanupLog& CleanupLog::Write(const std::wstring& text) {
    if (file_ && !text.empty()) {
        DWORD written = 0;
        WriteFile(file_.get(), text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)),
                  &written, nullptr);
    }
    return *this;
}

CleanupLog& CleanupLog::Write(std::int32_t number) { return Write(IntToText(number)); }

}  // namespace veltrin
