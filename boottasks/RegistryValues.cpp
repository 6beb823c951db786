/*
 * Bridges parsed registry paths and StringBlock lists to the Windows registry. Paths become
 * predefined root keys. Lists are stored as REG_BINARY or REG_MULTI_SZ values and read back. The
 * Query methods throw through FormatAndThrow, while the string helpers return Win32 codes. Most
 * reads go through ReadRaw, which asks for the size and then reads into a zero-padded buffer.
 * RegistryBinary::Query sizes its own doubled buffer instead.
 */
#include "RegistryValues.h"

#include "StringConvert.h"
#include "Environment.h"

#include <stdexcept>
#include <vector>

namespace veltrin {

namespace {

// Far above any list of boot programs; a larger value is refused rather than read whole.
const DWORD kMaxMultiStringBytes = 1 << 20;

}  // namespace

ParsedRegistryPath ParseRegistryPath(const std::wstring& path) {
    RegistryPathText parsed = ParseRegistryPathText(path);
    switch (parsed.root) {
        case RegistryRoot::ClassesRoot: return {HKEY_CLASSES_ROOT, std::move(parsed.subkey)};
        case RegistryRoot::CurrentUser: return {HKEY_CURRENT_USER, std::move(parsed.subkey)};
        case RegistryRoot::LocalMachine: return {HKEY_LOCAL_MACHINE, std::move(parsed.subkey)};
        case RegistryRoot::Users: return {HKEY_USERS, std::move(parsed.subkey)};
        case RegistryRoot::CurrentConfig: return {HKEY_CURRENT_CONFIG, std::move(parsed.subkey)};
    }
    // Every enumerator returns above, so only a root outside the enumeration gets here.
    throw std::runtime_error("Unrecognised hive type");
}

namespace {

// The block's bytes are stored under the type the caller names. HRESULT_FROM_WIN32 maps
// ERROR_SUCCESS to 0.
HRESULT StoreBlock(const StringBlock& list, HKEY key, const wchar_t* valueName, DWORD type) {
    const ByteVector block = list.Bytes();
    const LONG result =
        RegSetValueExW(key, valueName, 0, type, block.data(), static_cast<DWORD>(block.size()));
    return HRESULT_FROM_WIN32(result);
}

}  // namespace

HRESULT RegistryBinary::Store(HKEY key, const wchar_t* valueName) const {
    return StoreBlock(*this, key, valueName, REG_BINARY);
}

void RegistryBinary::Query(HKEY key, const wchar_t* valueName) {
    DWORD type = 0;
    DWORD size = 0;
    // A call without a buffer only learns the type and the size.
    LONG result = RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size);
    if (result != ERROR_SUCCESS) {
        FormatAndThrow("RegistryBinary::Query - Error querying buffer size (%d)",
                       static_cast<int>(result));
    }
    if (type != REG_BINARY) {
        FormatAndThrow("RegistryBinary::Query - Error querying buffer size (%d)",
                       static_cast<int>(ERROR_INVALID_DATA));
    }
    if (size == 0) FormatAndThrow("RegistryBinary::Query - Error querying buffer size (%d)", 0);
    // Twice the size, zero-filled: data that lacks its final terminators still ends.
    if (size > MAXDWORD / 2) {
        FormatAndThrow("RegistryBinary::Query - Error reading (%d)",
                       static_cast<int>(ERROR_INVALID_DATA));
    }
    std::vector<BYTE> buffer(static_cast<size_t>(size) * 2, 0);
    DWORD readSize = static_cast<DWORD>(buffer.size());
    // The value can change between the two calls, so the type is checked again after the read.
    result = RegQueryValueExW(key, valueName, nullptr, &type, buffer.data(), &readSize);
    if (result != ERROR_SUCCESS) {
        FormatAndThrow("RegistryBinary::Query - Error reading (%d)", static_cast<int>(result));
    }
    if (type != REG_BINARY) {
        FormatAndThrow("RegistryBinary::Query - Error reading (%d)",
                       static_cast<int>(ERROR_INVALID_DATA));
    }
    // The whole doubled buffer is passed, not readSize, so the zero tail follows the data.
    AssignBytes(buffer.data(), buffer.size());
}

HRESULT MultiString::Store(HKEY key, const wchar_t* valueName) const {
    return StoreBlock(*this, key, valueName, REG_MULTI_SZ);
}

namespace {

// The data of a value of at most maxBytes, with two zero characters after it, so that data
// without its terminators still ends.
LONG ReadRaw(HKEY key, const wchar_t* valueName, DWORD maxBytes, DWORD& type,
             std::vector<wchar_t>& data, DWORD& bytes) {
    LONG result = RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &bytes);
    if (result != ERROR_SUCCESS) return result;
    // Data that is too large is reported with the same code the registry gives for a buffer that
    // is too small.
    if (bytes > maxBytes) return ERROR_MORE_DATA;
    // For bytes = 7 the buffer has (7 + 1) / 2 + 2 = 6 characters. The read fills at most 7 bytes,
    // so at least two zero characters follow the data.
    data.assign((bytes + 1) / sizeof(wchar_t) + 2, L'\0');
    return RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                            &bytes);
}

}  // namespace

void MultiString::Query(HKEY key, const wchar_t* valueName) {
    Clear();
    DWORD type = 0, bytes = 0;
    std::vector<wchar_t> data;
    const LONG read = ReadRaw(key, valueName, kMaxMultiStringBytes, type, data, bytes);
    // A missing value leaves the list empty, because Clear ran first.
    if (read == ERROR_FILE_NOT_FOUND) return;
    if (read != ERROR_SUCCESS) {
        FormatAndThrow("MultiString::Query - Error reading (%d)", static_cast<int>(read));
    }
    // Read as Windows reads the list: the end of the data ends the last string even when the
    // writer left out one or both final terminators, and a plain string value is a list of one.
    if (type == REG_MULTI_SZ) {
        AssignBytes(reinterpret_cast<const std::uint8_t*>(data.data()), bytes);
    } else if ((type == REG_SZ || type == REG_EXPAND_SZ) && data[0] != L'\0') {
        *this << data.data();
    }
}

LONG ReadString(HKEY key, const wchar_t* valueName, const StringRules& rules, std::wstring& text) {
    DWORD type = 0, bytes = 0;
    std::vector<wchar_t> data;
    const LONG read = ReadRaw(key, valueName, rules.maxBytes, type, data, bytes);
    if (read != ERROR_SUCCESS) return read;
    // REG_EXPAND_SZ is accepted only when the rules allow it; StringType::plain rejects it as
    // ERROR_INVALID_DATA.
    const bool expandable = type == REG_EXPAND_SZ && rules.type != StringType::plain;
    if (type != REG_SZ && !expandable) return ERROR_INVALID_DATA;
    if (rules.terminated) {
        // An odd byte count cannot be a whole number of wide characters.
        if (bytes % sizeof(wchar_t) != 0) return ERROR_INVALID_DATA;
        const size_t units = bytes / sizeof(wchar_t);
        if (units == 0) return ERROR_NO_DATA;
        // This checks the last stored unit, not ReadRaw's padding, so data written without its
        // terminator fails here.
        if (data[units - 1] != L'\0') return ERROR_INVALID_DATA;
    }
    if (expandable && rules.type == StringType::expanded) {
        // ExpandEnvironment assigns to text only when it succeeds, so a failure leaves the
        // caller's text unchanged.
        return ExpandEnvironment(data.data(), text) ? ERROR_SUCCESS : ERROR_BAD_ENVIRONMENT;
    }
    // The copy stops at the first zero, and the padding guarantees that one exists.
    text = data.data();
    return ERROR_SUCCESS;
}

LONG WriteString(HKEY key, const wchar_t* valueName, const std::wstring& text) {
    // The size counts the terminator: "ab" writes 6 bytes.
    return RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

LONG ReadMultiString(HKEY key, const wchar_t* valueName, DWORD maxBytes,
                     std::vector<std::wstring>& strings) {
    DWORD type = 0, bytes = 0;
    std::vector<wchar_t> data;
    const LONG read = ReadRaw(key, valueName, maxBytes, type, data, bytes);
    if (read != ERROR_SUCCESS) return read;
    // Unlike MultiString::Query, this rejects REG_SZ and REG_EXPAND_SZ.
    if (type != REG_MULTI_SZ) return ERROR_INVALID_DATA;
    std::vector<std::wstring> found;
    // Each step moves past a string and its terminator, and the loop stops at the first empty
    // string. For "a\0b\0\0" the result is "a" and "b". The padding ends the loop even when the
    // data has no terminators.
    for (const wchar_t* entry = data.data(); *entry != L'\0'; entry += found.back().size() + 1) {
        found.emplace_back(entry);
    }
    // The list is moved in only at the end, so an early return leaves the caller's list as it was.
    strings = std::move(found);
    return ERROR_SUCCESS;
}

}  // namespace veltrin
