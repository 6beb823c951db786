#include "UserHiveLoader.h"

#include "ScopedHandles.h"

#include <sddl.h>

#include <exception>
#include <vector>

namespace veltrin {

namespace {

const wchar_t kDefaultUser[] = L".DEFAULT";

std::wstring UpperAscii(std::wstring text) {
    for (wchar_t& c : text) {
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    return text;
}

bool IsSidText(const std::wstring& text) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text.c_str(), &sid)) return false;
    UniqueLocalMemory owned(sid);
    return IsValidSid(sid) != FALSE;
}

// The profile folder of the SID with its environment references expanded; empty when unknown.
std::wstring ProfileFolder(const std::wstring& sidText) {
    UniqueRegKey profile;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kProfileListKey) + L"\\" + sidText).c_str(),
                      0, KEY_READ | KEY_WRITE, profile.put()) != ERROR_SUCCESS) {
        return std::wstring();
    }
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(profile.get(), L"ProfileImagePath", nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return std::wstring();
    }
    // One unit more than the data, so that data without its terminator still ends.
    std::vector<wchar_t> stored(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(stored.size() * sizeof(wchar_t));
    if (RegQueryValueExW(profile.get(), L"ProfileImagePath", nullptr, &type,
                         reinterpret_cast<BYTE*>(stored.data()), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return std::wstring();
    }
    stored.back() = L'\0';
    const DWORD needed = ExpandEnvironmentStringsW(stored.data(), nullptr, 0);
    if (needed == 0) return std::wstring();
    std::vector<wchar_t> expanded(needed + 1, L'\0');
    if (ExpandEnvironmentStringsW(stored.data(), expanded.data(), needed + 1) == 0) {
        return std::wstring();
    }
    return expanded.data();
}

}  // namespace

UserHiveLoader::~UserHiveLoader() {
    for (const std::wstring& sid : mounted_) RegUnLoadKeyW(HKEY_USERS, sid.c_str());
    mounted_.clear();
}

HRESULT UserHiveLoader::load(HKEY root, const std::wstring& subkey) {
    if (root != HKEY_USERS) return 1;
    try {
        const std::wstring sidText = subkey.substr(0, subkey.find_first_of(L"\\/"));
        const std::wstring upperSid = UpperAscii(sidText);
        if (upperSid == kDefaultUser || mounted_.count(upperSid) != 0) return S_OK;
        return Mount(sidText, upperSid);
    } catch (const std::exception&) {
        return E_FAIL;
    }
}

HRESULT UserHiveLoader::Mount(const std::wstring& sidText, const std::wstring& upperSid) {
    if (!IsSidText(upperSid)) return E_FAIL;
    const std::wstring folder = ProfileFolder(sidText);
    if (folder.empty()) return E_FAIL;
    const std::wstring hive = folder + L"\\NTUSER.DAT";
    if (RegLoadKeyW(HKEY_USERS, upperSid.c_str(), hive.c_str()) != ERROR_SUCCESS) return E_FAIL;
    mounted_.insert(upperSid);
    return S_OK;
}

}  // namespace veltrin
