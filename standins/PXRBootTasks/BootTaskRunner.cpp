#include "BootTaskRunner.h"

#include "BootConfig.h"
#include "BootTasksControl.h"
#include "ScopedHandles.h"
#include "SystemUtil.h"
#include "TaskStore.h"

#include <cwctype>
#include <set>
#include <utility>
#include <vector>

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

// The drive letters and their device names, asked once: a store of many tasks maps each path
// without asking the system again.
class DriveDevices {
public:
    DriveDevices() {
        for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
            const wchar_t drive[] = {letter, L':', L'\0'};
            wchar_t target[MAX_PATH];
            if (QueryDosDeviceW(drive, target, MAX_PATH) != 0) drives_.emplace_back(drive, target);
        }
    }

    bool ToDosPath(const std::wstring& devicePath, std::wstring& dosPath) const {
        for (const auto& [drive, device] : drives_) {
            // The device itself, or a path below it: "\Device\HarddiskVolume1" must not match
            // "\Device\HarddiskVolume10".
            if (!StartsWithNoCase(devicePath, device)) continue;
            if (devicePath.size() > device.size() && devicePath[device.size()] != L'\\') continue;
            dosPath = drive + devicePath.substr(device.size());
            return true;
        }
        return false;
    }

private:
    std::vector<std::pair<std::wstring, std::wstring>> drives_;
};

// The long-path form of a DOS path: Windows takes the name as written, so "dot." and "sp " are
// those files, not "dot" and "sp".
std::wstring ExactPath(const std::wstring& dosPath) { return L"\\\\?\\" + dosPath; }

DWORD LastErrorOr(BOOL succeeded) { return succeeded ? ERROR_SUCCESS : GetLastError(); }

bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// Removes a symbolic link or junction itself; what it points to stays as it is (its attributes
// too: a change of the link's attributes may reach the target). Success only when the link is
// gone: Wine cannot remove a folder link made on the Linux side (it answers for the target, or
// reports a deletion that did not happen), and such a task fails with nothing behind it touched.
DWORD RemoveLink(const std::wstring& path, DWORD attributes) {
    const bool isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!(isFolder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())))
        return GetLastError();
    return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES ? ERROR_SUCCESS
                                                                       : ERROR_ACCESS_DENIED;
}

// A file, or a link as a link: the access of a link's target is never changed.
DWORD DeleteOneFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
    if (IsLink(attributes)) return RemoveLink(path, attributes);
    QMX_MakeFileWritableW(path.c_str());
    return LastErrorOr(DeleteFileW(path.c_str()));
}

// Removes the folder with everything in it; the first error stops the removal. A link, at the top
// or anywhere below, is removed as a link and never entered: what it points to is not part of the
// tree.
DWORD DeleteTree(const std::wstring& folder) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ERROR_DIRECTORY;
    if (IsLink(attributes)) return RemoveLink(folder, attributes);
    WIN32_FIND_DATAW found;
    UniqueFindHandle search(FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (search) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = folder + L"\\" + name;
            const bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            const DWORD error = isFolder ? DeleteTree(path) : DeleteOneFile(path);
            if (error != ERROR_SUCCESS) return error;
        } while (FindNextFileW(search.get(), &found));
    }
    search.reset();
    SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
    return LastErrorOr(RemoveDirectoryW(folder.c_str()));
}

// Everything a task can depend on beyond its own record.
class BootTaskRun {
public:
    explicit BootTaskRun(const BootTaskList& tasks) : tasks_(tasks) {}

    // Carries out one file or driver task; the status to store for it.
    std::int32_t CarryOut(const BootTaskComponent& task);

private:
    DWORD TaskPath(const BootTaskParameters& parameters, std::wstring& path) const;
    DWORD RenameOneFile(const BootTaskComponent& task, const std::wstring& path,
                        const std::wstring& newName);
    bool IsDeletedByTheSameThreat(const std::wstring& threatName, const std::wstring& devicePath);

    const BootTaskList& tasks_;
    const DriveDevices drives_;
    // The "DeleteFile" tasks as (threat name, device path in upper case); made when first asked.
    std::set<std::pair<std::wstring, std::wstring>> deletedFiles_;
    bool deletedFilesKnown_ = false;
};

std::wstring Upper(std::wstring text) {
    if (!text.empty()) CharUpperBuffW(&text[0], DWORD(text.size()));
    return text;
}

// The DOS path of a task's first parameter, or the Win32 error that stands in the way.
DWORD BootTaskRun::TaskPath(const BootTaskParameters& parameters, std::wstring& path) const {
    if (parameters.empty() || parameters[0].empty()) return ERROR_INVALID_PARAMETER;
    return drives_.ToDosPath(parameters[0], path) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
}

bool BootTaskRun::IsDeletedByTheSameThreat(const std::wstring& threatName,
                                           const std::wstring& devicePath) {
    if (!deletedFilesKnown_) {
        for (const BootTaskComponent& task : tasks_) {
            if (task.GetCommand() != kCommandDeleteFile) continue;
            const BootTaskParameters parameters = task.GetParameters();
            if (!parameters.empty())
                deletedFiles_.emplace(task.GetThreatName(), Upper(parameters[0]));
        }
        deletedFilesKnown_ = true;
    }
    return deletedFiles_.count({threatName, Upper(devicePath)}) != 0;
}

// The new name is a file name in the file's own folder. An existing file of that name is
// replaced only when a "DeleteFile" task of the same threat names it: it goes anyway.
DWORD BootTaskRun::RenameOneFile(const BootTaskComponent& task, const std::wstring& path,
                                 const std::wstring& newName) {
    if (newName.empty()) return ERROR_INVALID_PARAMETER;
    if (!IsBareFileName(newName)) return ERROR_INVALID_NAME;
    const std::wstring target = path.substr(0, path.find_last_of(L'\\') + 1) + newName;
    if (MoveFileExW(ExactPath(path).c_str(), ExactPath(target).c_str(), 0)) return ERROR_SUCCESS;
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return error;
    const std::wstring device = task.GetParameters()[0];
    const std::wstring targetDevice = device.substr(0, device.find_last_of(L'\\') + 1) + newName;
    if (!IsDeletedByTheSameThreat(task.GetThreatName(), targetDevice)) return error;
    return LastErrorOr(
        MoveFileExW(ExactPath(path).c_str(), ExactPath(target).c_str(), MOVEFILE_REPLACE_EXISTING));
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

std::int32_t BootTaskRun::CarryOut(const BootTaskComponent& task) {
    // A text cut short by a NUL would name another item than the task does.
    if (HasEmbeddedNul(task)) return ERROR_INVALID_PARAMETER;
    const std::wstring command = task.GetCommand();
    const BootTaskParameters parameters = task.GetParameters();
    std::wstring path;
    DWORD error = TaskPath(parameters, path);
    if (error != ERROR_SUCCESS) return static_cast<std::int32_t>(error);
    if (command == kCommandDeleteFile) {
        error = DeleteOneFile(ExactPath(path));
    } else if (command == kCommandDeleteDir) {
        // The store may come from anywhere: the folder, and where it leads, are checked again
        // before anything goes.
        error =
            IsProtectedPath(ExactPath(path)) ? ERROR_ACCESS_DENIED : DeleteTree(ExactPath(path));
    } else if (command == kCommandRenameFile) {
        error = RenameOneFile(task, path, parameters.size() > 1 ? parameters[1] : std::wstring());
    } else if (command == kCommandDriverDeleteDriverKey) {
        error = DeleteDriverKeys(path);
    } else {
        error = ERROR_INVALID_FUNCTION;
    }
    return static_cast<std::int32_t>(error);
}

}  // namespace

bool DevicePathToDosPath(const std::wstring& devicePath, std::wstring& dosPath) {
    return DriveDevices().ToDosPath(devicePath, dosPath);
}

bool IsBootTimeCommand(const std::wstring& command) {
    return command == kCommandDeleteFile || command == kCommandDeleteDir ||
           command == kCommandRenameFile || command == kCommandDriverDeleteDriverKey;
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
    if (tasks.size() + control.GetPersistence().UndecodableRecords() >
        static_cast<size_t>(kMaxStoredTasks))
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

    bool changed = false;
    BootTaskRun run(tasks);
    for (BootTaskComponent& task : tasks) {
        if (task.GetStatus() == 0 || !IsBootTimeCommand(task.GetCommand())) continue;
        task.SetStatus(run.CarryOut(task));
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
