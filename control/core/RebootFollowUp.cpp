// The follow-up of a restart: the outcome of the boot-time clean-up, the reset of pending tasks,
// the run-once entry that starts the front end again after the restart, the restart itself and
// the uninstall through the Windows installer.
#include "TamberControl.h"

#include "BTCEncrypt.h"
#include "BootConfig.h"
#include "BootTaskParts.h"
#include "BootTasksControl.h"
#include "Privileges.h"
#include "RegistryValues.h"
#include "ScopedHandles.h"
#include "StringConvert.h"
#include "SystemInfo.h"
#include "TaskStore.h"
#include "Text.h"
#include "ToolNames.h"

#include <msi.h>
#include <process.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>

using namespace veltrin;

namespace {

const wchar_t kInstallerProgram[] = L"msiexec.exe";
const wchar_t kRunOnceKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

bool CountsAsDone(std::int32_t status) { return status == 0 || status == 3 || status == 1168; }

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in hexadecimal digits: the only form of a product code
// that can go to the installer's command line without becoming options of its own.
bool IsBracedGuid(const char* text) {
    static const char kPattern[] = "{........-....-....-....-............}";
    if (std::strlen(text) != sizeof(kPattern) - 1) return false;
    for (size_t i = 0; kPattern[i] != '\0'; ++i) {
        const bool matches = kPattern[i] == '.'
                                 ? std::isxdigit(static_cast<unsigned char>(text[i])) != 0
                                 : text[i] == kPattern[i];
        if (!matches) return false;
    }
    return true;
}

// The stored tasks as result records, and why they could not be read: 0 for a store that was read
// or is not there, otherwise the error (a store that exists but cannot be read is not "no tasks").
struct StoredResults {
    BootTaskResultList results;
    // Records of the store that hold no readable task: kept in the store, never carried out.
    std::size_t unreadable = 0;
    DWORD error = ERROR_SUCCESS;
    std::wstring detail;  // the message of a controller that could not be made
};

DWORD Win32Code(HRESULT result) {
    return HRESULT_FACILITY(result) == FACILITY_WIN32 ? DWORD(HRESULT_CODE(result)) : DWORD(result);
}

bool StoreFileExists() { return GetFileAttributesW(GetTaskStorePath()) != INVALID_FILE_ATTRIBUTES; }

StoredResults ReadStoredResults() {
    StoredResults stored;
    try {
        ReadBootTaskResults<FileTaskStore> controller;
        HRESULT loaded = S_OK;
        stored.results = controller.ReadResults(&loaded);
        stored.unreadable = controller.GetPersistence().UndecodableRecords();
        if (FAILED(loaded) && loaded != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) &&
            loaded != HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) {
            stored.error = Win32Code(loaded);
        }
    } catch (const std::exception& error) {
        // Without a store there is nothing pending, whatever kept the controller from being made.
        if (StoreFileExists()) {
            stored.error = ERROR_CAN_NOT_COMPLETE;
            stored.detail = LocaleToWide(error.what());
        }
    }
    return stored;
}

std::wstring Joined(const std::vector<std::wstring>& parts) {
    std::wstring text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += i + 1 == parts.size() ? L" and " : L", ";
        text += parts[i];
    }
    return text;
}

// Pending tasks finish only if the parts that carry them out are still there at the restart; any
// that another program removed is put back the way the scan installs it. 0, or the error after
// the report that it could not be done.
DWORD RestorePendingTaskParts(TamberControl& control, const BootTaskResultList& results) {
    const PendingNeeds needs = NeedsOfPendingTasks(results);
    const std::vector<std::wstring> missing = MissingParts(needs);
    if (missing.empty()) return ERROR_SUCCESS;
    std::wstring why;
    DWORD error = ERROR_SUCCESS;
    const std::wstring problem = ToolFolderProblem(GetModuleFolder());
    if (!problem.empty()) {
        why = problem;
        error = ERROR_BAD_PATHNAME;
    }
    if (error == ERROR_SUCCESS && needs.bootProgram) {
        error = control.InstallBTComponents(needs.bootDriver);
        if (error != ERROR_SUCCESS) why = L"the install helper cannot be started: " + ErrorText(error);
    }
    if (error == ERROR_SUCCESS) {
        std::wstring failedStep;
        const LONG recorded = RecordToolFolder(failedStep);
        if (recorded != ERROR_SUCCESS) {
            error = DWORD(recorded);
            why = failedStep + L": " + ErrorText(error);
        }
    }
    if (error == ERROR_SUCCESS) {
        std::wstring failedPart, detail;
        const HRESULT registered = RegisterBootComponents(needs.bootDriver, failedPart, detail);
        if (FAILED(registered)) {
            error = Win32Code(registered);
            why = failedPart + L": " + (detail.empty() ? ErrorText(error) : detail);
        }
    }
    const std::vector<std::wstring> stillMissing = MissingParts(needs);
    if (error == ERROR_SUCCESS && !stillMissing.empty()) {
        error = ERROR_FILE_NOT_FOUND;
        why = L"still missing after the install";
    }
    if (error != ERROR_SUCCESS) {
        control.Printf(TamberControl::printf_error,
               L"Error: the pending boot tasks cannot be carried out at the restart: %s could "
               L"not be put back (%s).\n"
               L"Run the tool with -reset to drop the pending boot tasks.\n\n",
               Joined(stillMissing.empty() ? missing : stillMissing).c_str(), why.c_str());
        return error;
    }
    control.Printf(TamberControl::printf_output, L"Put back what carries out the pending boot tasks at the restart: %s.\n\n",
           Joined(missing).c_str());
    return ERROR_SUCCESS;
}

// Deletes the tool's run-once value of the current user and of every user whose hive is loaded:
// the package's uninstall runs as the local system account, whose own hive is not the one of the
// administrator who ran the scan.
void DeleteRunOnceEntries() {
    const auto deleteIn = [](HKEY root, const std::wstring& path) {
        UniqueRegKey key;
        if (RegOpenKeyExW(root, path.c_str(), 0, KEY_SET_VALUE, key.put()) == ERROR_SUCCESS) {
            RegDeleteValueW(key.get(), kToolName);
        }
    };
    deleteIn(HKEY_CURRENT_USER, kRunOnceKey);
    wchar_t user[256];  // the longest key name the registry allows, and its terminator
    for (DWORD index = 0;; ++index) {
        DWORD length = ARRAYSIZE(user);
        const LONG listed =
            RegEnumKeyExW(HKEY_USERS, index, user, &length, nullptr, nullptr, nullptr, nullptr);
        // A name too long for a user's key is passed over; any other failure ends the list.
        if (listed == ERROR_MORE_DATA) continue;
        if (listed != ERROR_SUCCESS) break;
        deleteIn(HKEY_USERS, std::wstring(user) + L"\\" + kRunOnceKey);
    }
}

}  // namespace

DWORD TamberControl::ReportRebootResults() {
    if (IsCleanupServiceRunning()) {
        Printf(printf_output,
               L"Waiting for the cleanup on reboot to finish (%s, at most %u seconds).\n",
               kCleanupServiceName, unsigned(kCleanupServiceWaitSeconds));
    }
    if (!WaitForCleanupServiceEnd(kCleanupServiceWaitSeconds)) {
        Printf(printf_output,
               L"The cleanup on reboot is still running: %s has not ended after %u seconds.\n"
               L"Run the tool again once it has ended to see the results.\n\n",
               kCleanupServiceName, unsigned(kCleanupServiceWaitSeconds));
        return ERROR_SERVICE_ALREADY_RUNNING;
    }
    const StoredResults stored = ReadStoredResults();
    if (stored.error != ERROR_SUCCESS) {
        const std::wstring why = stored.detail.empty() ? ErrorText(stored.error) : stored.detail;
        Printf(printf_error,
               L"Error: the results of the last cleanup on reboot cannot be read from the task "
               L"store (%s).\n\n",
               why.c_str());
        return stored.error;
    }
    const BootTaskResultList& results = stored.results;
    if (results.empty() && stored.unreadable == 0) return ERROR_SUCCESS;
    Printf(printf_output, L"Results of last cleanup on reboot operation:\n");
    bool pending = false, allSucceeded = stored.unreadable == 0;
    if (!allSucceeded) {
        Printf(printf_output,
               L"Error occurred while cleaning up: %u task(s) in the task store could not be "
               L"read and were not carried out.\n\n",
               unsigned(stored.unreadable));
    }
    for (const BootTaskComponentResult& result : results) {
        const std::int32_t status = result.GetStatus();
        if (status == kTaskPending) {
            pending = true;
        } else if (!CountsAsDone(status)) {
            allSucceeded = false;
            Printf(printf_output, L"Error occurred while cleaning up %s:\n%s\n%s %s\n\n",
                   result.GetThreatName().c_str(), ErrorText(DWORD(status)).c_str(),
                   result.GetCommand().c_str(), result.GetLocation().c_str());
        }
    }
    if (pending) {
        const DWORD restored = RestorePendingTaskParts(*this, results);
        if (restored != ERROR_SUCCESS) return restored;
        Printf(printf_output,
               L"A reboot is required to complete the cleanup from a previous scan.\n"
               L"Please restart the system and then run the scan again.\n\n");
        return ERROR_SUCCESS_REBOOT_REQUIRED;
    }
    if (allSucceeded) Printf(printf_output, L"All operations completed successfully.\n\n");
    return ERROR_SUCCESS;
}

void TamberControl::ResetBootTasks() {
    const StoredResults stored = ReadStoredResults();
    // A store that cannot be read is removed all the same: it may hold pending tasks.
    if (!stored.results.empty() || stored.unreadable > 0 || stored.error != ERROR_SUCCESS) {
        const HRESULT removed = RemoveCleanupService();
        const HRESULT deleted = FileTaskStore().DeleteComponents();
        if (FAILED(deleted)) {
            ReportFailure(Win32Code(deleted),
                          L"Error: could not reset pending boot tasks: the task store cannot be "
                          L"deleted",
                          printf_error, L"\n\n");
        } else if (FAILED(removed)) {
            ReportFailure(Win32Code(removed),
                          L"Error: could not reset pending boot tasks: the clean-up service "
                          L"cannot be removed",
                          printf_error, L"\n\n");
        } else {
            Printf(printf_output, L"Resetting pending boot tasks.\n\n");
        }
    }
    const DWORD result = UninstallBTComponents();
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
        ReportFailure(result, L"Failed to uninstall boot task components", printf_error, L".\n\n");
    }
}

void TamberControl::RemoveFromSystem() {
    ResetBootTasks();
    // The reset leaves what a later scan would register again; for an uninstall all of it goes,
    // also what is left without a readable store.
    if (FAILED(RemoveCleanupService())) {
        Printf(printf_error, L"Error: failed to remove the %s service\n", kCleanupServiceName);
    }
    try {
        BootTasksControlBase::RemoveBootExecuteEntry();
    } catch (const std::exception& error) {
        Printf(printf_error, L"Error: %S\n", error.what());
    }
    DeleteRunOnceEntries();
    const HRESULT removed = RemoveToolConfiguration();
    if (FAILED(removed)) {
        ReportFailure(DWORD(HRESULT_CODE(removed)),
                      L"Error: failed to remove the tool's registry keys and data folders");
    }
}

void TamberControl::SetRunOnce(DWORD count, const wchar_t* const* arguments) {
    wchar_t program[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    std::wstring command = L"\"" + std::wstring(program, length) + L"\" -exit";
    for (DWORD i = 0; i < count; ++i) {
        if (std::wcscmp(arguments[i], L"-reset") == 0) continue;
        command += L" \"";
        command += arguments[i];
        command += L"\"";
    }
    UniqueRegKey key;
    LONG result =
        RegCreateKeyExW(HKEY_CURRENT_USER, kRunOnceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
    if (result != ERROR_SUCCESS) {
        ReportFailure(DWORD(result), L"Error: RegCreateKeyEx failed");
        return;
    }
    result = WriteString(key.get(), kToolName, command);
    if (result != ERROR_SUCCESS) {
        ReportFailure(DWORD(result), L"Error: RegSetValueEx failed");
    }
}

void TamberControl::Uninstall() {
    Printf(printf_error, L"Uninstalling Veltrin Remedy Tool.\n");
    // The service's program is in the tool folder, and it may still write the store.
    if (IsCleanupServiceRunning()) {
        Printf(printf_error, L"Error: the tool is not uninstalled while %s is still running.\n",
               kCleanupServiceName);
        return;
    }
    const char* productCode = configLoaded ? RootChildText("productcode") : nullptr;
    if (productCode == nullptr || !IsBracedGuid(productCode)) {
        // The tool stays installed: only the pending tasks go.
        ResetBootTasks();
        Printf(printf_error, L"Error: failed to read product code from config.xml\n");
        return;
    }
    // What would make the installer fail is found out before the reset removes the results.
    wchar_t installer[MAX_PATH];
    const DWORD found = SearchPathW(nullptr, kInstallerProgram, nullptr, MAX_PATH, installer, nullptr);
    if (found == 0 || found >= MAX_PATH) {
        ReportFailure(found == 0 ? GetLastError() : DWORD(ERROR_FILENAME_EXCED_RANGE),
                      FormatWide(L"Error: %s cannot be started", kInstallerProgram));
        return;
    }
    if (MsiQueryProductStateA(productCode) != INSTALLSTATE_DEFAULT) {
        ReportFailure(ERROR_UNKNOWN_PRODUCT,
                      FormatWide(L"Error: %s cannot uninstall product %S", kInstallerProgram,
                                 productCode));
        return;
    }
    // Nothing of the tool is to stay outside its folder, which the installer removes.
    RemoveFromSystem();
    Sleep(5000);
    // A folder in use as a current folder cannot be removed: the installer starts in the system
    // folder.
    wchar_t systemFolder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(systemFolder, MAX_PATH);
    const bool haveSystemFolder = length > 0 && length < MAX_PATH;
    std::wstring commandLine =
        L"\"" + std::wstring(installer) + L"\" /qb /x " + LocaleToWide(productCode);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    // Held until the log is closed, so that a start that fails is still reported there.
    if (!CreateProcessW(installer, &commandLine[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                        nullptr, haveSystemFolder ? systemFolder : nullptr, &startup, &started)) {
        ReportFailure(GetLastError(), FormatWide(L"Error: %s cannot be started", kInstallerProgram));
        return;
    }
    UniqueHandle process(started.hProcess), thread(started.hThread);
    CloseLog();
    std::fflush(nullptr);
    ResumeThread(thread.get());
    // The installer takes over: this process ends here, without its exit-time cleanup, so that
    // the installer can remove the tool's files.
    _exit(0);
}

bool RebootSystem() {
    // Also false when the account does not hold the privilege at all.
    if (!SetProcessPrivilege(SE_SHUTDOWN_NAME, true)) return false;
    return ExitWindowsEx(EWX_REBOOT, SHTDN_REASON_MAJOR_OPERATINGSYSTEM |
                                         SHTDN_REASON_MINOR_SECURITYFIX) != FALSE;
}
