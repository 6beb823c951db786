#include "BootTaskRunner.h"

#include "BootConfig.h"
#include "BootTasksControl.h"
#include "ScopedHandles.h"
#include "SystemUtil.h"
#include "TaskStore.h"

#include <cwctype>

namespace veltrin {

namespace {

const wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services";

bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
    return text.size() >= prefix.size() &&
           CompareStringOrdinal(text.c_str(), int(prefix.size()), prefix.c_str(),
                                int(prefix.size()), TRUE) == CSTR_EQUAL;
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) ==
           CSTR_EQUAL;
}

std::wstring WindowsFolder() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemWindowsDirectoryW(folder, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(folder, length) : std::wstring();
}

// The DOS path of a task's first parameter, or the Win32 error that stands in the way.
DWORD TaskPath(const BootTaskComponent& task, size_t index, std::wstring& path) {
    const BootTaskParameters parameters = task.GetParameters();
    if (parameters.size() <= index || parameters[index].empty()) return ERROR_INVALID_PARAMETER;
    return DevicePathToDosPath(parameters[index], path) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
}

DWORD LastErrorOr(BOOL succeeded) { return succeeded ? ERROR_SUCCESS : GetLastError(); }

DWORD DeleteOneFile(const std::wstring& path) {
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return GetLastError();
    QMX_MakeFileWritableW(path.c_str());
    return LastErrorOr(DeleteFileW(path.c_str()));
}

// Removes the folder with everything in it; the first error stops the removal.
DWORD DeleteTree(const std::wstring& folder) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ERROR_DIRECTORY;
    WIN32_FIND_DATAW found;
    UniqueFindHandle search(FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (search) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = folder + L"\\" + name;
            const bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            // A linked folder goes as a link; what it points to is not part of this tree.
            const bool isLink = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            DWORD error;
            if (isFolder && isLink) {
                error = LastErrorOr(RemoveDirectoryW(path.c_str()));
            } else {
                error = isFolder ? DeleteTree(path) : DeleteOneFile(path);
            }
            if (error != ERROR_SUCCESS) return error;
        } while (FindNextFileW(search.get(), &found));
    }
    search.reset();
    SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
    return LastErrorOr(RemoveDirectoryW(folder.c_str()));
}

// The new name of a rename is a name in the file's own folder, or a path of its own.
DWORD RenameOneFile(const std::wstring& path, const std::wstring& newName) {
    if (newName.empty()) return ERROR_INVALID_PARAMETER;
    std::wstring target;
    if (newName.find(L'\\') == std::wstring::npos) {
        target = path.substr(0, path.find_last_of(L'\\') + 1) + newName;
    } else if (!DevicePathToDosPath(newName, target)) {
        target = newName;
    }
    return LastErrorOr(MoveFileExW(path.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING));
}

// The file a service's ImagePath names, in DOS form; the forms the boot loader accepts.
std::wstring ImageFile(const std::wstring& imagePath) {
    if (StartsWithNoCase(imagePath, L"\\??\\")) return imagePath.substr(4);
    if (StartsWithNoCase(imagePath, L"\\SystemRoot\\")) {
        return WindowsFolder() + imagePath.substr(11);
    }
    if (StartsWithNoCase(imagePath, L"%SystemRoot%")) {
        return WindowsFolder() + imagePath.substr(12);
    }
    const bool absolute = imagePath.size() >= 2 && imagePath[1] == L':';
    return absolute ? imagePath : WindowsFolder() + L"\\" + imagePath;
}

// Removes the service entry of every driver whose image is the file.
DWORD DeleteDriverKeys(const std::wstring& driverFile) {
    UniqueRegKey services;
    LONG result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0,
                                KEY_READ | KEY_ENUMERATE_SUB_KEYS, services.put());
    if (result != ERROR_SUCCESS) return static_cast<DWORD>(result);
    std::vector<std::wstring> matching;
    wchar_t name[256];
    for (DWORD index = 0;; ++index) {
        DWORD nameLength = ARRAYSIZE(name);
        result = RegEnumKeyExW(services.get(), index, name, &nameLength, nullptr, nullptr, nullptr,
                               nullptr);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS) continue;
        wchar_t imagePath[MAX_PATH * 2];
        DWORD size = sizeof(imagePath);
        if (RegGetValueW(services.get(), name, L"ImagePath",
                         RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, imagePath,
                         &size) != ERROR_SUCCESS) {
            continue;
        }
        if (EqualNoCase(ImageFile(imagePath), driverFile)) matching.push_back(name);
    }
    if (matching.empty()) return ERROR_FILE_NOT_FOUND;
    for (const std::wstring& service : matching) {
        result = RegDeleteTreeW(services.get(), service.c_str());
        if (result == ERROR_SUCCESS) result = RegDeleteKeyW(services.get(), service.c_str());
        if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
            return static_cast<DWORD>(result);
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace

bool DevicePathToDosPath(const std::wstring& devicePath, std::wstring& dosPath) {
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        const wchar_t drive[] = {letter, L':', L'\0'};
        wchar_t target[MAX_PATH];
        if (QueryDosDeviceW(drive, target, MAX_PATH) == 0) continue;
        const std::wstring device = target;
        // The device itself, or a path below it: "\Device\HarddiskVolume1" must not match
        // "\Device\HarddiskVolume10".
        if (!StartsWithNoCase(devicePath, device)) continue;
        if (devicePath.size() > device.size() && devicePath[device.size()] != L'\\') continue;
        dosPath = drive + devicePath.substr(device.size());
        return true;
    }
    return false;
}

bool IsBootTimeCommand(const std::wstring& command) {
    return command == kCommandDeleteFile || command == kCommandDeleteDir ||
           command == kCommandRenameFile || command == kCommandDriverDeleteDriverKey;
}

std::int32_t CarryOutBootTask(const BootTaskComponent& task) {
    const std::wstring command = task.GetCommand();
    std::wstring path;
    DWORD error = TaskPath(task, 0, path);
    if (error != ERROR_SUCCESS) return static_cast<std::int32_t>(error);
    if (command == kCommandDeleteFile) {
        error = DeleteOneFile(path);
    } else if (command == kCommandDeleteDir) {
        // The store may come from anywhere: the folder is checked again before anything goes.
        error = IsProtectedPath(path) ? ERROR_ACCESS_DENIED : DeleteTree(path);
    } else if (command == kCommandRenameFile) {
        const BootTaskParameters parameters = task.GetParameters();
        error = RenameOneFile(path, parameters.size() > 1 ? parameters[1] : std::wstring());
    } else if (command == kCommandDriverDeleteDriverKey) {
        error = DeleteDriverKeys(path);
    } else {
        error = ERROR_INVALID_FUNCTION;
    }
    return static_cast<std::int32_t>(error);
}

HRESULT RunBootTasks(const std::wstring& storePath) {
    ReadWriteBootTasks<FileTaskStore> control{FileTaskStore(storePath)};
    BootTaskList tasks;
    const HRESULT loaded = control.ReadTasks(tasks);
    if (loaded == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ||
        loaded == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) {
        return S_OK;
    }
    if (FAILED(loaded)) return loaded;
    // A store never holds more records than a save writes: a task past them could be carried
    // out, but its status could not be saved back. Such a store is refused before anything runs.
    if (tasks.size() > static_cast<size_t>(kMaxStoredTasks))
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

    bool changed = false;
    for (BootTaskComponent& task : tasks) {
        if (task.GetStatus() == 0 || !IsBootTimeCommand(task.GetCommand())) continue;
        task.SetStatus(CarryOutBootTask(task));
        changed = true;
    }
    if (!changed) return S_OK;
    // Saved like every writer of the store does: the statuses go into the store as it is under
    // the save mutex, so that no other writer's work is lost. Registering the boot components is
    // the control library's business.
    control.SetTasks(tasks);
    return control.SaveTasks(false);
}

std::wstring BootTaskStorePath() {
    wchar_t path[MAX_PATH];
    DWORD size = sizeof(path);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kBootConfigurationKey, L"DatFileName", RRF_RT_REG_SZ,
                     nullptr, path, &size) == ERROR_SUCCESS &&
        path[0] != L'\0') {
        return path;
    }
    return GetTaskStorePath();
}

}  // namespace veltrin
