/*
 * Turns a Windows error code into text: the decimal code, then the system message with its
 * trailing line breaks trimmed.
 */
#include "SystemInfo.h"

#include "ScopedHandles.h"

#include <cwchar>

namespace veltrin {

std::wstring ErrorText(DWORD code) {
    std::wstring text = std::to_wstring(code);
    UniqueLocalMemory message;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(message.put()), 0, nullptr);
    // When the system has no message, the code comes back alone; for example, 0x2004ABCD gives
    // "537177037".
    if (length > 0 && message) {
        std::wstring body(static_cast<const wchar_t*>(message.get()), length);
        while (!body.empty() && (body.back() == L'\r' || body.back() == L'\n')) body.pop_back();
        text += L": ";
        text += body;
    }
    return text;
}

}  // namespace veltrin
