#include "UserHiveLoader.h"

#include "Environment.h"
#include "RegistryValues.h"
#include "ScopedHandles.h"

#include <sddl.h>

#include <exception>
#include <new>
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

bool IsUnderUsers(const std::wstring& name) {
    UniqueRegKey key;
    return RegOpenKeyExW(HKEY_USERS, name.c_str(), 0, KEY_QUERY_VALUE, key.put()) == ERROR_SUCCESS;
}

// The profile folder of the SID with its environment references expanded.
LONG ProfileFolder(const std::wstring& sidText, std::wstring& folder) {
    UniqueRegKey profile;
    LONG result =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kProfileListKey) + L"\\" + sidText).c_str(),
                      0, KEY_READ | KEY_WRITE, profile.put());
    if (result != ERROR_SUCCESS) return result;
    // Expanded whatever its type: profile paths hold references in REG_SZ values too.
    std::wstring stored;
    result = ReadString(profile.get(), L"ProfileImagePath", {StringType::literal}, stored);
    if (result != ERROR_SUCCESS) return result;
    if (!ExpandEnvironment(stored, folder) || folder.empty()) return ERROR_BAD_ENVIRONMENT;
    return ERROR_SUCCESS;
}

}  // namespace

UserHiveLoader::~UserHiveLoader() {
    for (const std::wstring& sid : mounted_) RegUnLoadKeyW(HKEY_USERS, sid.c_str());
    mounted_.clear();
}

LONG UserHiveLoader::load(HKEY root, const std::wstring& subkey) {
    if (root != HKEY_USERS) return ERROR_SUCCESS;
    try {
        const std::wstring sidText = subkey.substr(0, subkey.find_first_of(L"\\/"));
        const std::wstring upperSid = UpperAscii(sidText);
        if (upperSid == kDefaultUser || mounted_.count(upperSid) != 0) return ERROR_SUCCESS;
        // A user who is logged on, or a hive someone else mounted: the task works on it as it is.
        if (IsUnderUsers(sidText)) return ERROR_SUCCESS;
        return Mount(sidText, upperSid);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (const std::exception&) {
        return ERROR_INVALID_PARAMETER;
    }
}

LONG UserHiveLoader::Mount(const std::wstring& sidText, const std::wstring& upperSid) {
    if (!IsSidText(upperSid)) return ERROR_INVALID_SID;
    std::wstring folder;
    const LONG found = ProfileFolder(sidText, folder);
    if (found != ERROR_SUCCESS) return found;
    const std::wstring hive = folder + L"\\NTUSER.DAT";
    const LONG loaded = RegLoadKeyW(HKEY_USERS, upperSid.c_str(), hive.c_str());
    if (loaded != ERROR_SUCCESS) {
        // A load that failed may still have left an empty key under the SID: it goes again, since
        // nothing was there before (checked above).
        if (IsUnderUsers(upperSid)) RegUnLoadKeyW(HKEY_USERS, upperSid.c_str());
        return loaded;
    }
    mounted_.insert(upperSid);
    return ERROR_SUCCESS;
}

}  // namespace veltrin
