// Text helpers of the control library: Windows-convention wide formatting and the conversions
// between the configuration's UTF-8, the wide strings of the system and narrow output.
#pragma once

#include "Environment.h"  // ExpandEnvironment, shared with the registry helpers

#include <windows.h>

#include <cstdarg>
#include <string>

namespace veltrin {

// Formats with the Windows conventions of the C runtime DLL: in a wide format "%s" takes a wide
// string and "%S" a narrow one. (MinGW's own wide printf family follows C99 instead.)
std::wstring FormatWideV(const wchar_t* format, va_list args);
std::wstring FormatWide(const wchar_t* format, ...);

// UTF-8 to UTF-16; text that is not valid UTF-8 becomes one character per byte of the same value.
std::wstring Utf8ToWideOrBytes(const char* text);

// A name from outside (a file or archive member name, a threat name) as it may be shown on the
// console and in the log: each control character (C0, DEL and C1) written out as "<0x" and its
// code in hexadecimal and ">", so that a name can neither break a line nor steer the terminal.
// Everything else stays as it is.
std::wstring ShownName(const std::wstring& name);

// UTF-16 to narrow text in the given code page; characters without a narrow form become '?'.
std::string WideToNarrow(const std::wstring& text, UINT codePage = CP_ACP);

}  // namespace veltrin
