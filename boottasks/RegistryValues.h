// Registry access of the boot task library: hive-prefixed paths as predefined keys, and the two
// lists of strings kept in one registry value each (RegistryBinary for the registry task store,
// MultiString for the Session Manager's "BootExecute").
#pragma once

#include "RegistryPath.h"
#include "StringBlock.h"

#include <windows.h>

#include <string>
#include <vector>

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
    [[nodiscard]] HRESULT Store(HKEY key, const wchar_t* valueName) const;
    // Replaces the list by the value's strings. Throws "RegistryBinary::Query - Error querying
    // buffer size (%d)" for a missing value (the registry result), another type (13) or an empty
    // value (0), and "RegistryBinary::Query - Error reading (%d)" when the read fails.
    void Query(HKEY key, const wchar_t* valueName);
};

// A list of non-empty strings in one REG_MULTI_SZ value.
class MultiString : public StringBlock {
public:
    MultiString() : StringBlock("MultiString") {}
    // Writes the list; 0 or the HRESULT form of the registry result.
    [[nodiscard]] HRESULT Store(HKEY key, const wchar_t* valueName) const;
    // Replaces the list by the value's strings, read as Windows reads them: data that lacks its
    // final terminators still ends, and a REG_SZ or REG_EXPAND_SZ value is a list of its one
    // string (not expanded). A missing value, an empty one or one of another type gives an empty
    // list; a value that cannot be read (or of more than 1 MiB) throws "MultiString::Query - Error
    // reading (%d)".
    void Query(HKEY key, const wchar_t* valueName);
};

// The string value helpers. Each names the value's key and name; the key needs KEY_QUERY_VALUE
// to read and KEY_SET_VALUE to write.

// Which types ReadString accepts and what it makes of them.
enum class StringType {
    plain,     // REG_SZ only
    literal,   // REG_SZ or REG_EXPAND_SZ, taken as stored
    expanded,  // REG_SZ or REG_EXPAND_SZ, the latter with its %VARIABLE% references expanded
};

struct StringRules {
    StringType type = StringType::plain;
    // Larger data is refused with ERROR_MORE_DATA.
    DWORD maxBytes = 65536;
    // Data must end in its terminator and hold more than that, as the system's own writers store
    // it: ERROR_NO_DATA for a value without any data, ERROR_INVALID_DATA for an odd size or a
    // missing terminator. Otherwise the text is the data up to its first terminator, or all of it
    // when it has none.
    bool terminated = false;
};

// Reads a string value. ERROR_SUCCESS; ERROR_INVALID_DATA for a type the rules do not accept;
// ERROR_BAD_ENVIRONMENT for an expansion that fails (a caller may treat it apart from a value that
// is not there); the errors the rules name; otherwise the error of the read (ERROR_FILE_NOT_FOUND
// for a missing value). The text is changed only on success.
[[nodiscard]] LONG ReadString(HKEY key, const wchar_t* valueName, const StringRules& rules,
                              std::wstring& text);

// Writes a REG_SZ value, with its terminator. The error of the write.
[[nodiscard]] LONG WriteString(HKEY key, const wchar_t* valueName, const std::wstring& text);

// Reads the strings of a REG_MULTI_SZ value of at most maxBytes of data, up to the first empty
// one; data that lacks its final terminators still ends. ERROR_SUCCESS; ERROR_INVALID_DATA for
// another type; ERROR_MORE_DATA for larger data; otherwise the error of the read. The list is
// changed only on success.
[[nodiscard]] LONG ReadMultiString(HKEY key, const wchar_t* valueName, DWORD maxBytes,
                                   std::vector<std::wstring>& strings);

}  // namespace veltrin
