// The long-path form of a file name, shared by the control library (boot tasks name their files
// in it) and the engine (the archive rewrite acts on the file the scan read, by a name that no
// call reads again).
#pragma once

#include <algorithm>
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

// The name by which a call reaches the very file a full name spells, trailing dots and blanks
// included (Windows' usual reading of a name drops them): the long form of a full drive name
// ("C:\x") or UNC name ("\\server\share\x"). Any other name is returned as it is, for the usual
// reading: a relative name, a device ("\\.\") or long-form name, and a name that holds "/", an
// empty step or a "." or ".." step (which that reading resolves).
inline std::wstring LiteralName(const std::wstring& name) {
    const bool drive =
        name.size() >= 3 && name[1] == L':' && name[2] == L'\\' &&
        ((name[0] >= L'A' && name[0] <= L'Z') || (name[0] >= L'a' && name[0] <= L'z'));
    const bool unc = name.size() > 2 && name.compare(0, 2, L"\\\\") == 0 &&
                     name.compare(0, 4, L"\\\\?\\") != 0 && name.compare(0, 4, L"\\\\.\\") != 0;
    if (!drive && !unc) return name;
    if (name.find(L'/') != std::wstring::npos) return name;
    for (size_t step = unc ? 2 : 3; step < name.size();) {
        const size_t end = std::min(name.find(L'\\', step), name.size());
        const size_t length = end - step;
        if (length == 0 || (length <= 2 && name.compare(step, length, L"..", length) == 0))
            return name;
        step = end + 1;
    }
    return LongForm(name);
}

}  // namespace veltrin
