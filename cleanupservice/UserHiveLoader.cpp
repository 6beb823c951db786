#include "UserHiveLoader.h"

#include "Environment.h"
#include "RegistryValues.h"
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
    // Expanded whatever its type: profile paths hold references in REG_SZ values too.
    std::wstring stored, expanded;
    if (ReadString(profile.get(), L"ProfileImagePath", {StringType::literal}, stored) !=
            ERROR_SUCCESS ||
        !ExpandEnvironment(stored, expanded)) {
        return std::wstring();
    }
    return expanded;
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
