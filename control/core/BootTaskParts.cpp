/*
 * Works out what pending boot tasks need at the next restart, checks whether those parts are in
 * place, and checks the tool folder path. It also records the tool folder in the registry and
 * registers the parts. NeedsOfPendingTasks sorts pending results into needs, and MissingParts
 * checks each need against the registry, the real system folder and the service manager.
 * RegisterBootComponents adds the BootExecute entry, the clean-up service and the driver in that
 * order, stopping at the first failure. The clean-up service helpers poll the service manager
 * until the service stops or a deadline passes.
 */
#include "BootTaskParts.h"

#include "BootConfig.h"
#include "BootTasksControl.h"
#include "RegistryValues.h"
#include "ScopedHandles.h"
#include "StringConvert.h"
#include "SystemInfo.h"

#include <algorithm>
#include <cwchar>
#include <exception>

namespace veltrin {

namespace {

const wchar_t kBootProgramFile[] = L"PXRBootTasks.exe";

// The files the helper and the service manager reach in the tool folder; the longest decides.
const wchar_t* const kToolFolderFiles[] = {L"native.exe", L"PXRBootTasks.exe",
                                           L"PXRBootDriver\\PXRBootDriver.INF",
                                           kCleanupServiceProgram};

// These commands are carried out by the boot-time program; any other pending command falls to the
// clean-up service.
bool IsFileOrDriverTask(const std::wstring& command) {
    return command == kCommandDeleteFile || command == kCommandDeleteDir ||
           command == kCommandRenameFile || command == kCommandDriverDeleteDriverKey;
}

// Failing to open the key or to read the multi-string counts as no entry, so callers see a missing
// part rather than an error.
bool BootExecuteHasEntry() {
    UniqueRegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE, key.put()) !=
        ERROR_SUCCESS) {
        return false;
    }
    try {
        MultiString entries;
        entries.Query(key.get(), L"BootExecute");
        const auto& strings = entries.Strings();
        // The entry must match one of the strings exactly.
        return std::find(strings.begin(), strings.end(), kBootExecuteEntry) != strings.end();
    } catch (const std::exception&) {
        return false;
    }
}

// The boot-time program in the real system folder, also from a 32-bit process on 64-bit Windows.
bool BootProgramInPlace() {
    wchar_t folder[MAX_PATH];
    BOOL redirected = FALSE;
    // If IsWow64Process fails, the flag stays FALSE and the plain system folder is used.
    IsWow64Process(GetCurrentProcess(), &redirected);
    const UINT length = redirected ? GetSystemWindowsDirectoryW(folder, MAX_PATH)
                                   : GetSystemDirectoryW(folder, MAX_PATH);
    // Zero means the call failed; MAX_PATH or more means the buffer was too small.
    if (length == 0 || length >= MAX_PATH) return false;
    std::wstring path(folder, length);
    // The Windows folder plus Sysnative lets a 32-bit process on 64-bit Windows reach the real
    // system folder instead of the redirected one.
    path += redirected ? L"\\Sysnative\\" : L"\\";
    path += kBootProgramFile;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A folder with the program's name does not count as the program.
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::wstring ToolFolderProblem(const std::wstring& toolFolder) {
    // Checked before the length, so a folder with both problems reports the "%".
    if (toolFolder.find(L'%') != std::wstring::npos) {
        return L"the tool folder \"" + toolFolder +
               L"\" holds \"%\", which the service manager would expand in the clean-up "
               L"service's program path";
    }
    std::wstring folder = toolFolder;
    // The backslash is added only when missing, so the lengths below count exactly one separator.
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    // The longest path that the helper opens or the service manager starts; the service's
    // program path is registered in double quotes.
    size_t length = 0;
    for (const wchar_t* file : kToolFolderFiles) {
        // For example "C:\Tools\" (9 characters) with "native.exe" (10) gives 19; only the
        // clean-up service program adds 2 for its quotes.
        const size_t quotes = file == kCleanupServiceProgram ? 2 : 0;
        length = std::max(length, folder.size() + std::wcslen(file) + quotes);
    }
    // A length equal to MAX_PATH already fails, because the terminating null must also fit within
    // MAX_PATH characters.
    if (length >= MAX_PATH) {
        return L"the tool folder \"" + toolFolder + L"\" is too long: the paths of the boot "
               L"components in it would reach " + IntToText(int(length)) +
               L" characters, and Windows starts programs only from paths shorter than " +
               IntToText(MAX_PATH) + L" characters";
    }
    return std::wstring();
}

PendingNeeds NeedsOfPendingTasks(const BootTaskResultList& results) {
    PendingNeeds needs;
    for (const BootTaskComponentResult& result : results) {
        // Tasks that are not pending need nothing at the restart.
        if (result.GetStatus() != kTaskPending) continue;
        if (IsFileOrDriverTask(result.GetCommand())) {
            needs.bootProgram = true;
            // A driver-key task needs both the boot-time program and the boot driver.
            if (result.GetCommand() == kCommandDriverDeleteDriverKey) needs.bootDriver = true;
        } else {
            needs.cleanupService = true;
        }
    }
    return needs;
}

std::vector<std::wstring> MissingParts(const PendingNeeds& needs) {
    std::vector<std::wstring> missing;
    // The two boot-program checks run separately, so both can be listed at once.
    if (needs.bootProgram && !BootExecuteHasEntry()) missing.push_back(L"the BootExecute entry");
    if (needs.bootProgram && !BootProgramInPlace()) missing.push_back(L"the boot-time program");
    if (needs.cleanupService && !IsCleanupServiceInstalled()) {
        missing.push_back(L"the clean-up service");
    }
    return missing;
}

LONG RecordToolFolder(std::wstring& failedStep) {
    UniqueRegKey toolKey;
    LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kToolKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, toolKey.put(), nullptr);
    if (status != ERROR_SUCCESS) {
        failedStep = L"create RemedyTool registry key";
        return status;
    }
    std::wstring folder = GetModuleFolder();
    // The trailing backslash is dropped, so "C:\Tools\" is stored as "C:\Tools".
    if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    // Stored with its terminating null: the boot configuration refuses a value without one.
    status = WriteString(toolKey.get(), L"Path", folder);
    if (status != ERROR_SUCCESS) failedStep = L"set RemedyTool Path registry value";
    return status;
}

HRESULT RegisterBootComponents(bool driverTasks, std::wstring& failedPart, std::wstring& detail) {
    try {
        // Any exception becomes E_FAIL, with its message converted to a wide string in `detail`.
        BootTasksControlBase::UpdateBootExecuteKey();
    } catch (const std::exception& error) {
        failedPart = L"BootExecute";
        detail = LocaleToWide(error.what());
        return E_FAIL;
    }
    // A write that fails leaves no trace in the update itself.
    if (!BootExecuteHasEntry()) {
        failedPart = L"BootExecute";
        return E_FAIL;
    }
    // Reached only once the BootExecute entry is confirmed; an earlier failure leaves the service
    // and driver steps untried.
    HRESULT result = InstallCleanupService();
    if (FAILED(result)) {
        failedPart = L"the clean-up service";
        return result;
    }
    if (driverTasks) {
        result = ConfigureBootDriver(true);
        if (FAILED(result)) failedPart = L"the boot driver";
    }
    // Without driver tasks this is the clean-up service's result.
    return result;
}

bool IsCleanupServiceRunning() {
    UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    // A service manager, service or status that cannot be reached counts as not running, so the
    // wait below ends at once in those cases.
    if (!manager) return false;
    UniqueServiceHandle service(
        OpenServiceW(manager.get(), kCleanupServiceName, SERVICE_QUERY_STATUS));
    if (!service) return false;
    SERVICE_STATUS status = {};
    if (!QueryServiceStatus(service.get(), &status)) return false;
    // Start, stop and pause pending states and the paused state all count as running, not only
    // SERVICE_RUNNING.
    return status.dwCurrentState != SERVICE_STOPPED;
}

bool WaitForCleanupServiceEnd(DWORD seconds) {
    // For example, 300 seconds puts the deadline 300000 ms from now; the 64-bit tick count does
    // not wrap in that span.
    const ULONGLONG deadline = GetTickCount64() + ULONGLONG(seconds) * 1000;
    while (IsCleanupServiceRunning()) {
        // Polls every 250 ms; the state is read before the deadline test, so any check that finds
        // the service stopped answers true.
        if (GetTickCount64() >= deadline) return false;
        Sleep(250);
    }
    return true;
}

}  // namespace veltrin
