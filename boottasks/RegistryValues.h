// Registry access of the boot task library: hive-prefixed paths as predefined keys, and the two
// lists of strings kept in one registry value each (RegistryBinary for the registry task store,
// MultiString for the Session Manager's "BootExecute").
#pragma once

#include "RegistryPath.h"
#include "StringBlock.h"

#include <windows.h>

#include <string>

namespace veltrin {

struct ParsedRegistryPath {
    HKEY root;
    std::wstring subkey;
};

// ParseRegistryPathText with the root as its predefined key handle; throws the same messages.
ParsedRegistryPath ParseRegistryPath(const std::wstring& path);

// A list of non-empty strings in one REG_BINARY value.
class RegistryBinary : public StringBlock {
public:
    RegistryBinary() : StringBlock("RegistryBinary") {}
    // Writes the block; 0 or the HRESULT form of the registry result.
    HRESULT Store(HKEY key, const wchar_t* valueName) const;
    // Replaces the list by the value's strings. Throws "RegistryBinary::Query - Error querying
    // buffer size (%d)" for a missing value (the registry result), another type (13) or an empty
    // value (0), and "RegistryBinary::Query - Error reading (%d)" when the read fails.
    void Query(HKEY key, const wchar_t* valueName);
};

// A list of non-empty strings in one REG_MULTI_SZ value.
class MultiString : public StringBlock {
public:
    MultiString() : StringBlock("MultiString") {}
    HRESULT Store(HKEY key, const wchar_t* valueName) const;
    // Replaces the list by the value's strings. A missing value, one of another type or one of
    // three bytes or fewer gives an empty list; a malformed one throws "MultiString::Query - Error
    // reading (%d)".
    void Query(HKEY key, const wchar_t* valueName);
};

// Reads a REG_SZ or REG_EXPAND_SZ value (taken literally, never expanded) into a buffer of
// `capacity` characters. ERROR_SUCCESS; ERROR_NO_DATA for a value without any data;
// ERROR_INVALID_DATA for another type, an odd size or data that does not end in its terminator;
// otherwise the error of the read (ERROR_MORE_DATA for a value that does not fit). The text is
// changed only on success.
LONG ReadBoundedString(HKEY key, const wchar_t* valueName, DWORD capacity, std::wstring& text);

}  // namespace veltrin
