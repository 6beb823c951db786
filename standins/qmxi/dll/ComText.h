// The text helpers of the engine's interfaces, and the project's one COM object model for its
// small objects.
#pragma once

#include "ComObject.h"
#include "QmxiCodes.h"

#include <windows.h>

#include <string>

namespace qmxi {

using veltrin::ComObject;
using veltrin::Make;

// Copies a text to a caller's (capacity, buffer, needed) out-parameters.
[[nodiscard]] inline HRESULT CopyText(const std::wstring& text, ULONG capacity, wchar_t* buffer,
                                      ULONG* needed) {
    const ULONG length = static_cast<ULONG>(text.size() + 1);
    if (needed != nullptr) *needed = length;
    if (capacity < length) return HRESULT(kBufferTooSmall);
    if (buffer == nullptr) return E_POINTER;
    text.copy(buffer, text.size());
    buffer[text.size()] = L'\0';
    return S_OK;
}

// The definitions' UTF-8 text and the interfaces' UTF-16 text, each way; an invalid sequence
// becomes U+FFFD (or its UTF-8 form).
std::wstring Utf8ToWide(const std::string& utf8);
std::string WideToUtf8(const std::wstring& wide);

}  // namespace qmxi
