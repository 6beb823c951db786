#include "BootTasksControl.h"

#include "RegistryPath.h"
#include "StringConvert.h"
#include "SystemUtil.h"

namespace veltrin {

namespace {

const HRESULT kMissingLocation = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// Appends the task; a text cut short by a NUL would name another item, so such a task is refused
// with 0x80070057 and nothing is appended.
HRESULT Append(BootTasksControlBase& control, const std::wstring& threatName,
               const wchar_t* command, const std::wstring& location,
               BootTaskParameters parameters) {
    BootTaskComponent task(kNewTaskId, threatName, command, location, kTaskPending,
                           std::move(parameters));
    if (HasEmbeddedNul(task)) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
    control.Tasks().push_back(std::move(task));
    return S_OK;
}

HRESULT AddFileTask(const std::wstring& threatName, const std::wstring& location,
                    const wchar_t* command, const std::wstring* newName,
                    BootTasksControlBase& control) {
    if (location.empty() || (newName != nullptr && newName->empty())) return kMissingLocation;
    // The new name of a rename is a file name in the file's own folder, never a path elsewhere.
    if (newName != nullptr && newName->find(L'\0') == std::wstring::npos &&
        !IsBareFileName(*newName)) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    }
    std::wstring devicePath;
    const HRESULT converted = ToDevicePath(location, devicePath);
    if (FAILED(converted)) return converted;
    BootTaskParameters parameters{devicePath};
    if (newName != nullptr) parameters.push_back(*newName);
    return Append(control, threatName, command, location, std::move(parameters));
}

}  // namespace

HRESULT AddDeleteFileTask(const std::wstring& threatName, const std::wstring& location,
                          BootTasksControlBase& control) {
    return AddFileTask(threatName, location, kCommandDeleteFile, nullptr, control);
}

HRESULT AddDeleteDirTask(const std::wstring& threatName, const std::wstring& location,
                         BootTasksControlBase& control) {
    // Whatever the scan reported, a folder whose removal takes the system, the programs or the
    // profiles with it never becomes a task.
    if (!location.empty() && IsProtectedPath(location))
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    return AddFileTask(threatName, location, kCommandDeleteDir, nullptr, control);
}

HRESULT AddRenameFileTask(const std::wstring& threatName, const std::wstring& location,
                          const std::wstring& newName, BootTasksControlBase& control) {
    return AddFileTask(threatName, location, kCommandRenameFile, &newName, control);
}

HRESULT AddDriverDeleteDriverKeyTask(const std::wstring& threatName, const std::wstring& location,
                                     BootTasksControlBase& control) {
    const HRESULT result =
        AddFileTask(threatName, location, kCommandDriverDeleteDriverKey, nullptr, control);
    if (SUCCEEDED(result)) control.MarkDriverTaskAdded();
    return result;
}

HRESULT AddDeleteKeyTask(const std::wstring& threatName, const std::wstring& location,
                         BootTasksControlBase& control) {
    // A key whose loss stops Windows from starting or working is never deleted, whatever the scan
    // reported.
    if (IsProtectedRegistryKey(location)) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    return Append(control, threatName, kCommandDeleteKey, location, {ToNtRegistryKey(location)});
}

HRESULT AddDeleteKeyValueTask(const std::wstring& threatName, const std::wstring& location,
                              BootTasksControlBase& control) {
    KeyAndValueName nt = ToNtRegistryValue(location);
    return Append(control, threatName, kCommandDeleteKeyValue, location,
                  {std::move(nt.key), std::move(nt.valueName)});
}

HRESULT AddSetKeyValueStringTask(const std::wstring& threatName, const std::wstring& location,
                                 const std::wstring& valueText, BootTasksControlBase& control) {
    KeyAndValueName nt = ToNtRegistryValue(location);
    return Append(
        control, threatName, kCommandSetKeyValueString, location,
        {std::move(nt.key), std::move(nt.valueName), valueText.empty() ? kBlankMarker : valueText});
}

}  // namespace veltrin
