// The long-path form of a file name, shared by the control library (boot tasks name their files
// in it) and the engine (the archive rewrite acts on the file the scan read, by a name that no
// call reads again).
#pragma once

#include <string>

namespace veltrin {

// The location in the form that takes no length limit and that Windows takes as written (trailing
// dots and blanks, "." and ".." components kept): "\\?\C:\x", "\\?\UNC\server\share\x". A name
// already in that form is returned as it is; a "\\.\" device name gets the "\\?\" prefix.
inline std::wstring LongForm(const std::wstring& location) {
    static const wchar_t kLongPrefix[] = L"\\\\?\\";
    if (location.compare(0, 4, kLongPrefix) == 0) return location;
    if (location.compare(0, 4, L"\\\\.\\") == 0) {
        std::wstring device = location;
        device[2] = L'?';
        return device;
    }
    if (location.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC" + location.substr(1);
    return kLongPrefix + location;
}

}  // namespace veltrin
