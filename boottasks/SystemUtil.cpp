#include "SystemUtil.h"

#include "RegistryPath.h"
#include "ScopedHandles.h"

#include <shlobj.h>

#include <algorithm>

namespace veltrin {

namespace {
const wchar_t kLongPrefix[] = L"\\\\?\\";
bool IsSeparator(wchar_t ch) { return ch == L'\\' || ch == L'/'; }
bool IsLetter(wchar_t ch) { return (ch >= L'A' && ch <= L'Z') || (ch >= L'a' && ch <= L'z'); }

// A component made of dots and blanks with two dots or more: Windows reads it as a step up.
bool IsParentStep(const std::wstring& component) {
    // ".." and "... " count as a step up, while "." and ". ." do not, because they hold no two
    // adjacent dots.
    return component.find(L"..") != std::wstring::npos &&
           component.find_first_not_of(L". ") == std::wstring::npos;
}

bool HasParentStep(const std::wstring& path) {
    size_t start = 0;
    for (;;) {
        const size_t end = path.find_first_of(L"\\/", start);
        // Every component is tested, including the last, which runs to the end of the string when
        // no separator follows.
        if (IsParentStep(path.substr(start, end == std::wstring::npos ? end : end - start)))
            return true;
        if (end == std::wstring::npos) return false;
        start = end + 1;
    }
}

// The full path in its long form, without trailing separators; empty when it cannot be made.
std::wstring ComparableFolder(const std::wstring& path) {
    std::vector<wchar_t> buffer(32768);
    DWORD length = GetFullPathNameW(path.c_str(), DWORD(buffer.size()), buffer.data(), nullptr);
    // A length of 0 is a failure, and a length at or above the buffer size means the result did
    // not fit.
    if (length == 0 || length >= buffer.size()) return std::wstring();
    std::wstring full(buffer.data(), length);
    length = GetLongPathNameW(full.c_str(), buffer.data(), DWORD(buffer.size()));
    // GetLongPathNameW expands short names. When it fails, the full path is kept as it is.
    if (length > 0 && length < buffer.size()) full.assign(buffer.data(), length);
    while (!full.empty() && IsSeparator(full.back())) full.pop_back();
    return full;
}

// The folders that must outlive every boot task, in comparable form.
std::vector<std::wstring> ProtectedFolders() {
    std::vector<std::wstring> folders;
    auto add = [&folders](const std::wstring& folder) {
        // Each folder passes through ComparableFolder, so it has the same form as the target it is
        // compared with. Empty answers are skipped.
        if (!folder.empty()) folders.push_back(ComparableFolder(folder));
    };
    wchar_t path[MAX_PATH];
    // The text of a folder query that returned its length, when it filled the buffer.
    auto answer = [&path](UINT length) {
        // A failed query returns 0, and a length of MAX_PATH or more is the size it would need;
        // both give empty text, which add skips.
        return length > 0 && length < MAX_PATH ? std::wstring(path, length) : std::wstring();
    };
    const std::wstring windows = answer(GetWindowsDirectoryW(path, MAX_PATH));
    add(windows);
    add(answer(GetSystemWindowsDirectoryW(path, MAX_PATH)));
    add(answer(GetSystemDirectoryW(path, MAX_PATH)));
    add(answer(GetSystemWow64DirectoryW(path, MAX_PATH)));
    if (!windows.empty()) {
        // These subfolders are added only when the Windows folder is known, since they are built
        // from it.
        for (const wchar_t* system : {L"\\System32\\drivers", L"\\System32\\config", L"\\SysWOW64",
                                      L"\\System", L"\\WinSxS"}) {
            add(windows + system);
        }
    }
    for (int folder : {CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILESX86, CSIDL_PROGRAM_FILES_COMMON,
                       CSIDL_PROGRAM_FILES_COMMONX86, CSIDL_COMMON_APPDATA, CSIDL_PROFILE}) {
        if (SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path) == S_OK) add(path);
    }
    // Where every user's profile lives; the caller's own profile may be elsewhere (a service's).
    wchar_t profiles[MAX_PATH];
    // RegGetValueW takes the buffer size in bytes, and RRF_RT_REG_SZ limits the types it accepts.
    DWORD size = sizeof(profiles);
    if (RegGetValueW(
            HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
            L"ProfilesDirectory", RRF_RT_REG_SZ, nullptr, profiles, &size) == ERROR_SUCCESS) {
        add(profiles);
    }
    return folders;
}

// True when folder is inside (or is) outer; both comparable, compared without regard to case.
bool IsSameOrInside(const std::wstring& folder, const std::wstring& outer) {
    if (folder.size() < outer.size()) return false;
    // The character after the shared prefix must be a separator, so "C:\Windows2" is not inside
    // "C:\Windows".
    if (folder.size() > outer.size() && folder[outer.size()] != L'\\') return false;
    return CompareStringOrdinal(folder.c_str(), int(outer.size()), outer.c_str(), int(outer.size()),
                                TRUE) == CSTR_EQUAL;
}
}  // namespace

namespace {
// The protected-path test of a path as written, without following links.
bool IsProtectedAsWritten(const std::wstring& path) {
    const std::wstring rest = path.compare(0, 4, kLongPrefix) == 0 ? path.substr(4) : path;
    // Anything that is not a drive-letter path, whether relative, UNC or a device name, is treated
    // as protected.
    if (rest.size() < 3 || !IsLetter(rest[0]) || rest[1] != L':' || !IsSeparator(rest[2]))
        return true;
    // A step up, or a stream name ("C:\Windows::$INDEX_ALLOCATION" names the folder itself).
    if (HasParentStep(rest) || rest.find(L':', 2) != std::wstring::npos) return true;
    const std::wstring target = ComparableFolder(rest);
    // "C:" is all that is left of a volume root.
    if (target.size() <= 2) return true;
    for (const std::wstring& folder : ProtectedFolders()) {
        // The arguments are folder and target, so the test is true when the target is a protected
        // folder or one of its ancestors. "C:\" reaches "C:" and is refused above; "C:\Program
        // Files" matches itself.
        if (!folder.empty() && IsSameOrInside(folder, target)) return true;
    }
    return false;
}

// Where an existing path leads once every link on the way (the item itself or a folder above it)
// is followed, as a drive path in long form; empty when it cannot be opened or lies on no drive.
std::wstring FinalDrivePath(const std::wstring& path) {
    std::wstring longPath;
    if (!ToLongPath(path, longPath)) return std::wstring();
    // Access 0 with FILE_FLAG_BACKUP_SEMANTICS lets folders be opened as well as files, just to
    // ask where the handle leads.
    UniqueHandle item(CreateFileW(longPath.c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!item) return std::wstring();
    std::vector<wchar_t> buffer(32768);
    const DWORD length =
        GetFinalPathNameByHandleW(item.get(), buffer.data(), DWORD(buffer.size()), VOLUME_NAME_DOS);
    if (length == 0 || length >= buffer.size()) return std::wstring();
    std::wstring final(buffer.data(), length);
    const std::wstring rest = final.compare(0, 4, kLongPrefix) == 0 ? final.substr(4) : final;
    // A result outside a drive letter, such as a UNC share, gives empty text, and IsProtectedPath
    // then relies on the written path alone.
    const bool onDrive = rest.size() >= 2 && IsLetter(rest[0]) && rest[1] == L':';
    return onDrive ? final : std::wstring();
}
}  // namespace

bool IsProtectedPath(const std::wstring& path) {
    if (IsProtectedAsWritten(path)) return true;
    // A link named "C:\x\link" may lead into the Windows folder: where it leads counts too.
    const std::wstring target = FinalDrivePath(path);
    // The resolved path only exists for items that can be opened, so a path that does not exist is
    // judged as written.
    return !target.empty() && IsProtectedAsWritten(target);
}

bool IsBareFileName(const std::wstring& name) {
    // Names made only of dots and spaces are rejected, as are names with a separator or a colon.
    return !name.empty() && name.find_first_of(L"\\/:") == std::wstring::npos &&
           name.find_first_not_of(L". ") != std::wstring::npos;
}

namespace {

// One component of a protected key pattern: a name, any name ("*"), or a control set
// ("CurrentControlSet", "ControlSet001" ...).
bool ComponentMatches(const std::wstring& pattern, const std::wstring& name) {
    auto same = [](const std::wstring& a, const std::wstring& b) {
        return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) ==
               CSTR_EQUAL;
    };
    if (pattern == L"*") return true;
    if (pattern == L"<ControlSet>") {
        static const std::wstring kNumbered = L"ControlSet";
        if (same(name, L"CurrentControlSet")) return true;
        // A numbered set needs at least one digit after "ControlSet" and nothing but digits:
        // "ControlSet001" matches, while "ControlSet" and "ControlSetA" do not.
        return name.size() > kNumbered.size() && same(name.substr(0, kNumbered.size()), kNumbered) &&
               name.find_first_not_of(L"0123456789", kNumbered.size()) == std::wstring::npos;
    }
    return same(pattern, name);
}

std::vector<std::wstring> KeyComponents(const std::wstring& subkey) {
    std::vector<std::wstring> components;
    size_t start = 0;
    // Empty components from leading, doubled or trailing separators are dropped, and an empty
    // subkey gives no components.
    while (start <= subkey.size()) {
        const size_t end = std::min(subkey.find_first_of(L"\\/", start), subkey.size());
        if (end > start) components.push_back(subkey.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

// The protected keys of each root, as components separated by backslashes. A key is protected
// when it is one of these or contains one.
const std::vector<std::wstring>& ProtectedKeys(RegistryRoot root) {
    // The keys of a user's hive, under HKU\<SID> or HKCU.
    static const std::vector<std::wstring> kUser = {
        L"*",
        L"Software\\Classes",
        L"Software\\Microsoft\\Windows\\CurrentVersion",
        L"Software\\Microsoft\\Windows NT\\CurrentVersion",
    };
    static const std::vector<std::wstring> kMachine = {
        L"*",
        L"SYSTEM\\<ControlSet>\\Services",
        L"SYSTEM\\<ControlSet>\\Control\\Session Manager",
        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
        L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
        L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
        L"SOFTWARE\\Classes",
        L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion",
        L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
        L"SOFTWARE\\Wow6432Node\\Classes",
    };
    static const std::vector<std::wstring> kUsers = [] {
        std::vector<std::wstring> keys;
        // Under HKU the first component is the SID, so each user pattern is prefixed with "*".
        for (const std::wstring& key : kUser) keys.push_back(L"*\\" + key);
        return keys;
    }();
    // HKCR is a classes root itself; HKCC only its first level.
    static const std::vector<std::wstring> kRootOnly = {L""};
    static const std::vector<std::wstring> kFirstLevel = {L"*"};
    switch (root) {
        case RegistryRoot::LocalMachine: return kMachine;
        case RegistryRoot::Users: return kUsers;
        case RegistryRoot::CurrentUser: return kUser;
        case RegistryRoot::ClassesRoot: return kRootOnly;
        case RegistryRoot::CurrentConfig: return kFirstLevel;
    }
    return kFirstLevel;
}

}  // namespace

bool IsProtectedRegistryKey(const std::wstring& location) {
    const RegistryPathText parsed = ParseRegistryPathText(location);
    const std::vector<std::wstring> key = KeyComponents(parsed.subkey);
    for (const std::wstring& protectedKey : ProtectedKeys(parsed.root)) {
        const std::vector<std::wstring> pattern = KeyComponents(protectedKey);
        // A key is protected when its components match the start of a pattern. For
        // "HKLM\SYSTEM\ControlSet002", "SYSTEM" and "ControlSet002" match the first two parts of
        // the Services pattern; "...\Services\Foo" has five components, more than that pattern,
        // and is not matched by it.
        if (key.size() > pattern.size()) continue;
        bool inside = true;
        for (size_t i = 0; i < key.size() && inside; ++i)
            inside = ComponentMatches(pattern[i], key[i]);
        if (inside) return true;
    }
    return false;
}

HRESULT HResultFromLastError() {
    const DWORD error = GetLastError();
    // HRESULT_FROM_WIN32(0) would be S_OK, so a failure that left no error code reports E_FAIL.
    return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

HRESULT ToDevicePath(const std::wstring& path, std::wstring& devicePath) {
    std::wstring rest = path.compare(0, 4, kLongPrefix) == 0 ? path.substr(4) : path;
    // An empty name would ask for the whole device list.
    if (rest.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    // The first two characters are taken as the drive, as in "C:". The rest of the path is
    // appended to the first name QueryDosDeviceW returns for it.
    const std::wstring drive = rest.substr(0, 2);
    std::vector<wchar_t> target(32767, L'\0');
    if (QueryDosDeviceW(drive.c_str(), target.data(), static_cast<DWORD>(target.size())) == 0) {
        return HResultFromLastError();
    }
    devicePath = std::wstring(target.data()) + rest.substr(drive.size());
    return S_OK;
}

bool ToLongPath(const std::wstring& path, std::wstring& longPath) {
    if (path.empty()) return false;
    std::wstring result;
    if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
        (path[2] == L'?' || path[2] == L'.') && IsSeparator(path[3])) {
        result = path;
    } else if (path.size() >= 2 && IsLetter(path[0]) && path[1] == L':') {
        result = kLongPrefix + path;
    } else if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        result = std::wstring(kLongPrefix) + L"UNC\\" + path.substr(2);
    } else {
        // The last component stands aside while the rest is made absolute, so that trailing dots
        // and spaces, which GetFullPathNameW would drop, survive.
        const size_t lastSeparator = path.find_last_of(L"\\/");
        const size_t nameStart = lastSeparator == std::wstring::npos ? 0 : lastSeparator + 1;
        // For "dir\name. " the placeholder "dir\_" is made absolute, its "_" is cut off, and
        // "name. " is appended unchanged.
        const std::wstring placeholder = path.substr(0, nameStart) + L"_";
        // A call with no buffer returns the size needed, including the terminator.
        const DWORD needed = GetFullPathNameW(placeholder.c_str(), 0, nullptr, nullptr);
        if (needed == 0) return false;
        std::vector<wchar_t> full(needed + 1, L'\0');
        const DWORD length = GetFullPathNameW(placeholder.c_str(), static_cast<DWORD>(full.size()),
                                              full.data(), nullptr);
        // The placeholder must still end the result. Otherwise the absolute form cannot be split
        // back into folder and name.
        if (length == 0 || length >= full.size() || full[length - 1] != L'_') return false;
        result = kLongPrefix + std::wstring(full.data(), length - 1) + path.substr(nameStart);
    }
    for (wchar_t& ch : result) {
        if (ch == L'/') ch = L'\\';
    }
    longPath = result;
    return true;
}

bool FileExists(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    UniqueFindHandle find(FindFirstFileW(path.c_str(), &data));
    // Directories do not count, so the result is true only for a file.
    return find && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::vector<BYTE> BuildSingleGrantDacl(PSID sid, ACCESS_MASK access) {
    // The ACE's SidStart field overlaps the start of the SID, so one DWORD is subtracted from the
    // header sizes plus the SID length.
    const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
    std::vector<BYTE> acl(size, 0);
    PACL dacl = reinterpret_cast<PACL>(acl.data());
    if (!InitializeAcl(dacl, size, ACL_REVISION) ||
        !AddAccessAllowedAce(dacl, ACL_REVISION, access, sid)) {
        return {};
    }
    return acl;
}

std::vector<BYTE> BuildCallerWriteDacl(PSID sid) {
    return BuildSingleGrantDacl(sid, GENERIC_READ | GENERIC_WRITE | STANDARD_RIGHTS_ALL);
}

namespace {
// Replaces the file's DACL with one that lets the caller read and write it.
bool GrantCallerWriteAccess(const std::wstring& path) {
    std::vector<BYTE> tokenUser;
    if (GetCurrentUserSid(tokenUser) != ERROR_SUCCESS) return false;
    // The SID points into tokenUser, so the buffer must stay alive while the DACL is built.
    PSID sid = reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid;
    std::vector<BYTE> acl = BuildCallerWriteDacl(sid);
    if (acl.empty()) return false;
    SECURITY_DESCRIPTOR descriptor;
    // The new DACL replaces the old one as a whole and holds the single entry for the caller.
    return InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<PACL>(acl.data()),
                                     FALSE) &&
           SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, &descriptor);
}
}  // namespace

bool QMX_MakeFileWritableW(const wchar_t* path) {
    if (path == nullptr || *path == L'\0') return false;
    // Without a trailing stream name: C:\d\f.txt:s is C:\d\f.txt.
    std::wstring file = path;
    const size_t lastSeparator = file.find_last_of(L"\\/");
    const size_t colon =
        file.find(L':', lastSeparator == std::wstring::npos ? 0 : lastSeparator + 1);
    // A colon in the last component marks a stream: "C:\d\f.txt:s" is cut to "C:\d\f.txt". Without
    // a separator, the drive colon at index 1 is left in place.
    if (colon != std::wstring::npos && (lastSeparator != std::wstring::npos || colon > 1)) {
        file.resize(colon);
    }
    std::wstring longPath;
    if (!ToLongPath(file, longPath)) return false;
    WIN32_FIND_DATAW data;
    {
        // The find handle is closed at the end of this block, before the attributes change and the
        // file is opened.
        UniqueFindHandle find(FindFirstFileW(longPath.c_str(), &data));
        if (!find) return false;
    }
    // Only the read-only bit is cleared, and a failure here is not checked. The open below decides
    // the result.
    SetFileAttributesW(longPath.c_str(), data.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    UniqueHandle fileHandle(CreateFileW(longPath.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Opening the file for writing proves it is writable. The handle is closed again when the
    // function returns.
    if (fileHandle) return true;
    // The DACL is rewritten only when access is denied. Any other failure returns false.
    if (GetLastError() != ERROR_ACCESS_DENIED) return false;
    return GrantCallerWriteAccess(longPath);
}

int QMX_DeleteFileW(const wchar_t* path) {
    if (path == nullptr || *path == L'\0') return -1;
    std::wstring longPath;
    if (!ToLongPath(path, longPath)) return -1;
    // A failure here is only logged, and the delete is still attempted.
    if (!QMX_MakeFileWritableW(longPath.c_str())) {
        OutputDebugStringW(L"WARNING: QMX_MakeFileWritableA() failed\n.");
    }
    return DeleteFileW(longPath.c_str()) ? 0 : -1;
}

DWORD GetCurrentUserSid(std::vector<BYTE>& tokenUser) {
    UniqueHandle token;
    if (!OpenThreadToken(GetCurrentThread(),
                         TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES, FALSE,
                         token.put())) {
        const DWORD error = GetLastError();
        // The thread's impersonation token is used when it has one. The process token is used only
        // when the thread has none; any other error is returned.
        if (error != ERROR_NO_TOKEN) return error;
        UniqueHandle process(OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId()));
        if (!process) return GetLastError();
        if (!OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES, token.put())) {
            return GetLastError();
        }
    }
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size)) {
        const DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) return error;
    }
    std::vector<BYTE> buffer(size, 0);
    // The first call reported the size needed for TOKEN_USER, and the output is assigned only
    // after this second call succeeds.
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return GetLastError();
    }
    tokenUser = std::move(buffer);
    return ERROR_SUCCESS;
}

std::vector<BYTE> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE, 0);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
    // The buffer starts at the largest SID size and is cut down to the actual length.
    sid.resize(size);
    return sid;
}

bool GrantFullAccess(SE_OBJECT_TYPE type, HANDLE handle, PSID sid) {
    PACL currentDacl = nullptr;
    PSECURITY_DESCRIPTOR descriptorMemory = nullptr;
    if (GetSecurityInfo(handle, type, DACL_SECURITY_INFORMATION, nullptr, nullptr, &currentDacl,
                        nullptr, &descriptorMemory) != ERROR_SUCCESS) {
        return false;
    }
    // The DACL points into the descriptor, which is freed last.
    UniqueLocalMemory descriptor(descriptorMemory);
    EXPLICIT_ACCESSW access = {};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = GRANT_ACCESS;
    // The grant is merged into the existing DACL and is inherited by child containers and objects.
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    access.Trustee.ptstrName = static_cast<LPWSTR>(sid);
    PACL newDaclMemory = nullptr;
    if (SetEntriesInAclW(1, &access, currentDacl, &newDaclMemory) != ERROR_SUCCESS) return false;
    UniqueLocalMemory newDacl(newDaclMemory);
    return SetSecurityInfo(handle, type, DACL_SECURITY_INFORMATION, nullptr, nullptr, newDaclMemory,
                           nullptr) == ERROR_SUCCESS;
}

}  // namespace veltrin
