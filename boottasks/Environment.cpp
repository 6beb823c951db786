/*
 * Expands %VARIABLE% references with two system calls: the first only measures, the second writes
 * into a buffer of that size.
 */
#include "Environment.h"

#include <windows.h>

#include <vector>

namespace veltrin {

bool ExpandEnvironment(const std::wstring& text, std::wstring& expanded) {
    const DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (needed == 0) return false;
    // One character beyond the reported need; a result larger than the buffer means it was still
    // too small.
    std::vector<wchar_t> buffer(needed + 1, L'\0');
    const DWORD written =
        ExpandEnvironmentStringsW(text.c_str(), buffer.data(), DWORD(buffer.size()));
    if (written == 0 || written > buffer.size()) return false;
    expanded = buffer.data();
    return true;
}

}  // namespace veltrin
