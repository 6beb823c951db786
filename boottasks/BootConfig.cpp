/*
 * Writes and removes the registry values, service entry and files that the after-restart clean-up
 * reads, all under HKEY_LOCAL_MACHINE and the common application data folder. Installing reads the
 * tool folder to build the service's program path, creates the service, and then writes
 * DatFileName and LogFileName under the boot configuration key. ConfigureBootDriver sets the
 * driver's Start value and, when enabling, writes a device-form SystemRoot under that same key.
 * RemoveToolConfiguration deletes the keys and the data folder again. Win32 codes are wrapped with
 * HRESULT_FROM_WIN32, and the scoped wrappers close handles on every return path.
 */
#include "BootConfig.h"

#include "RegistryValues.h"
#include "ScopedHandles.h"
#include "SystemUtil.h"

#include <shlobj.h>
#include <shlwapi.h>

#include <vector>

namespace veltrin {

namespace {

HRESULT SetStringValue(HKEY key, const wchar_t* name, const std::wstring& text) {
    // ERROR_SUCCESS maps to S_OK, so callers can test the result with FAILED.
    return HRESULT_FROM_WIN32(WriteString(key, name, text));
}

HRESULT CreateBootConfigurationKey(UniqueRegKey& key) {
    // RegCreateKeyExW opens the key when it exists and otherwise creates it together with any
    // missing parents, so every writer can call this helper without checking first.
    return HRESULT_FROM_WIN32(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBootConfigurationKey, 0, nullptr,
                                              0, KEY_READ | KEY_WRITE, nullptr, key.put(),
                                              nullptr));
}

bool IsMissing(DWORD error) {
    // Both codes mean the item or part of its path is absent, and the removal helpers treat that
    // as already done.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Deletes a key with all its subkeys and values; a missing key is success.
HRESULT DeleteKeyTree(const wchar_t* path) {
    const DWORD deleted = SHDeleteKeyW(HKEY_LOCAL_MACHINE, path);
    return IsMissing(deleted) ? S_OK : HRESULT_FROM_WIN32(deleted);
}

// The parent of a key path: everything before its last backslash.
std::wstring ParentKey(const wchar_t* path) {
    const std::wstring text = path;
    // When there is no backslash, rfind gives npos, and substr(0, npos) then returns the whole
    // path.
    return text.substr(0, text.rfind(L'\\'));
}

// Deletes a key that has neither subkeys nor values; one that still holds something stays.
void DeleteKeyIfEmpty(const std::wstring& path) {
    UniqueRegKey key;
    // A key that cannot be opened is left alone, since this helper never reports failure.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
        return;
    }
    DWORD subkeys = 0, values = 0;
    if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
        subkeys != 0 || values != 0) {
        return;
    }
    key.reset();
    // The result is ignored, like every other failure in this helper, so a key that is still in
    // use simply stays.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
}

// Deletes a folder with everything in it; a missing folder is success. A link inside is removed
// as a link: what it points to stays.
HRESULT DeleteFolderTree(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    // The pattern lists every entry, including '.' and '..', which are skipped below. If the
    // search fails, for example because the folder is missing, the loop is skipped and the final
    // RemoveDirectoryW decides the result.
    UniqueFindHandle find(FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (find) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = folder + L"\\" + name;
            const DWORD attributes = found.dwFileAttributes;
            HRESULT removed = S_OK;
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                // A nonzero return from QMX_DeleteFileW counts as failure, and the last error
                // becomes the result.
                if (QMX_DeleteFileW(path.c_str()) != 0) removed = HResultFromLastError();
            } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                if (!RemoveDirectoryW(path.c_str())) removed = HResultFromLastError();
            } else {
                removed = DeleteFolderTree(path);
            }
            // The first failure stops the walk, leaving the remaining entries and the folder
            // itself in place.
            if (FAILED(removed)) return removed;
        } while (FindNextFileW(find.get(), &found));
    }
    // This can succeed only once every entry above has been removed. A folder missing by now still
    // counts as removed.
    if (RemoveDirectoryW(folder.c_str())) return S_OK;
    const DWORD error = GetLastError();
    return IsMissing(error) ? S_OK : HRESULT_FROM_WIN32(error);
}

}  // namespace

const wchar_t* GetTaskStorePath() {
    static wchar_t path[MAX_PATH];
    // On failure nothing is appended, and the static buffer keeps its earlier contents, which are
    // empty on the first call because statics start zeroed.
    if (SHGetSpecialFolderPathW(nullptr, path, CSIDL_COMMON_APPDATA, FALSE)) {
        PathAppendW(path, kTaskStoreRelativePath);
    }
    return path;
}

HRESULT GetToolFolder(std::wstring& folder) {
    UniqueRegKey key;
    const LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kToolKey, 0,
                                      KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, key.put());
    if (opened != ERROR_SUCCESS) return HRESULT_FROM_WIN32(opened);
    std::wstring text;
    LONG read =
        ReadString(key.get(), L"Path", {StringType::literal, 1023 * sizeof(wchar_t), true}, text);
    // ERROR_NO_DATA is reported to callers as ERROR_INVALID_DATA.
    if (read == ERROR_NO_DATA) read = ERROR_INVALID_DATA;
    if (read != ERROR_SUCCESS) return HRESULT_FROM_WIN32(read);
    if (text.empty()) return E_INVALIDARG;
    // Either slash counts as a separator, so C:/tool/ stays as it is, while C:\tool becomes
    // C:\tool\.
    if (text.back() != L'\\' && text.back() != L'/') text.push_back(L'\\');
    // The output is assigned only on success, so every error path leaves it unchanged.
    folder = text;
    return S_OK;
}

bool IsCleanupServiceInstalled() {
    UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    // Any failure to open the manager counts as not installed.
    if (!manager) return false;
    UniqueServiceHandle service(
        OpenServiceW(manager.get(), kCleanupServiceName, SERVICE_QUERY_STATUS));
    // Opening the service with query rights is enough to prove it exists, and the handle closes on
    // return.
    return static_cast<bool>(service);
}

HRESULT InstallCleanupService() {
    // An existing service ends the call before any value is written, so the values from an earlier
    // install survive.
    if (IsCleanupServiceInstalled()) return S_OK;
    {
        UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        if (!manager) return HResultFromLastError();
        std::wstring folder;
        // The folder is read before CreateServiceW, so a missing Path value leaves behind neither
        // a service nor any registry value.
        const HRESULT found = GetToolFolder(folder);
        if (FAILED(found)) return found;
        // Quoted: a tool folder with spaces ("C:\Program Files\...") must not let the service
        // manager start a program named by the first part of the path.
        const std::wstring binary = L"\"" + folder + kCleanupServiceProgram + L"\"";
        UniqueServiceHandle service(CreateServiceW(
            manager.get(), kCleanupServiceName, kCleanupServiceDisplayName, SERVICE_QUERY_STATUS,
            SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binary.c_str(),
            L"Event log", nullptr, nullptr, nullptr, nullptr));
        // If a later registry step fails, the service created here stays registered, and the next
        // install call returns early.
        if (!service) return HResultFromLastError();
    }
    {
        UniqueRegKey key;
        const HRESULT created = CreateBootConfigurationKey(key);
        if (FAILED(created)) return created;
        // This is the same path GetTaskStorePath builds, and it also refreshes that static buffer.
        const HRESULT written = SetStringValue(key.get(), L"DatFileName", GetTaskStorePath());
        if (FAILED(written)) return written;
    }
    UniqueRegKey key;
    const HRESULT created = CreateBootConfigurationKey(key);
    if (FAILED(created)) return created;
    wchar_t logPath[MAX_PATH];
    if (!SHGetSpecialFolderPathW(nullptr, logPath, CSIDL_COMMON_APPDATA, FALSE)) {
        return HResultFromLastError();
    }
    // PathAppendW adds the backslash between the folder and the relative path.
    PathAppendW(logPath, kCleanupLogRelativePath);
    return SetStringValue(key.get(), L"LogFileName", logPath);
}

HRESULT RemoveCleanupService() {
    UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    // Unlike the install path, a manager that cannot be opened gives E_FAIL here instead of the
    // last error.
    if (!manager) return E_FAIL;
    UniqueServiceHandle service(OpenServiceW(manager.get(), kCleanupServiceName,
                                             DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
    // Any failure to open the service, whatever the reason, counts as already removed.
    if (!service) return S_OK;
    // DeleteService marks the entry for deletion, and the service manager removes it once the
    // service has stopped and all handles to it are closed.
    return DeleteService(service.get()) ? S_OK : HResultFromLastError();
}

HRESULT ConfigureBootDriver(bool enable) {
    {
        UniqueRegKey driverKey;
        const LONG opened =
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBootDriverKey, 0, KEY_WRITE, driverKey.put());
        if (opened != ERROR_SUCCESS) return HRESULT_FROM_WIN32(opened);
        // SERVICE_SYSTEM_START is 1 and SERVICE_DISABLED is 4, the values the tests read back.
        const DWORD start = enable ? SERVICE_SYSTEM_START : SERVICE_DISABLED;
        const LONG written = RegSetValueExW(driverKey.get(), L"Start", 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&start), sizeof start);
        if (written != ERROR_SUCCESS) return HRESULT_FROM_WIN32(written);
    }
    // Disabling leaves the boot configuration key and any existing SystemRoot value untouched.
    if (!enable) return S_OK;
    UniqueRegKey key;
    const HRESULT created = CreateBootConfigurationKey(key);
    if (FAILED(created)) return created;
    wchar_t windowsFolder[MAX_PATH];
    if (!SHGetSpecialFolderPathW(nullptr, windowsFolder, CSIDL_WINDOWS, FALSE)) {
        return HResultFromLastError();
    }
    std::wstring deviceFolder;
    const HRESULT converted = ToDevicePath(windowsFolder, deviceFolder);
    // SystemRoot is written only after a successful conversion, and the call returns the
    // conversion's HRESULT, not the write's.
    if (SUCCEEDED(converted)) SetStringValue(key.get(), L"SystemRoot", deviceFolder);
    return converted;
}

HRESULT RemoveToolConfiguration() {
    HRESULT first = S_OK;
    // The lambda records only the first failing HRESULT, while later steps still run, so one
    // failure does not leave the rest of the configuration behind.
    const auto keep = [&first](HRESULT result) {
        if (SUCCEEDED(first)) first = result;
    };
    keep(DeleteKeyTree(kToolKey));
    // The parent goes only when nothing else is left in it, and its result never counts toward the
    // return value.
    DeleteKeyIfEmpty(ParentKey(kToolKey));
    keep(DeleteKeyTree(kBootConfigurationKey));
    DeleteKeyIfEmpty(ParentKey(kBootConfigurationKey));
    wchar_t appData[MAX_PATH];
    if (!SHGetSpecialFolderPathW(nullptr, appData, CSIDL_COMMON_APPDATA, FALSE)) {
        // Without the application data path the folder cannot be located, so the folder steps are
        // skipped and this error is kept unless an earlier one was recorded.
        keep(HResultFromLastError());
        return first;
    }
    const std::wstring dataFolder = std::wstring(appData) + L"\\" + kDataFolderRelativePath;
    keep(DeleteFolderTree(dataFolder));
    // The maker's folder, when the tool's was the last thing in it.
    RemoveDirectoryW(dataFolder.substr(0, dataFolder.rfind(L'\\')).c_str());
    return first;
}

}  // namespace veltrin
