// The follow-up of a restart: the outcome of the boot-time clean-up, the reset of pending tasks,
// the run-once entry that starts the front end again after the restart, the restart itself and
// the uninstall through the Windows installer.
#include "TamberControl.h"

#include "BTCEncrypt.h"
#include "BootConfig.h"
#include "BootTasksControl.h"
#include "Privileges.h"
#include "RegistryValues.h"
#include "ScopedHandles.h"
#include "SystemInfo.h"
#include "TaskStore.h"
#include "Text.h"
#include "ToolNames.h"

#include <process.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>

using namespace veltrin;

namespace {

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

// The stored tasks as result records; none when the store is missing or cannot be read.
BootTaskResultList ReadStoredResults(TamberControl& control) {
    try {
        ReadBootTaskResults<FileTaskStore> results;
        return results.ReadResults();
    } catch (const std::exception& error) {
        control.Printf(TamberControl::printf_error, L"Error: %S\n", error.what());
        return BootTaskResultList();
    }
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
    const BootTaskResultList results = ReadStoredResults(*this);
    if (results.empty()) return ERROR_SUCCESS;
    Printf(printf_output, L"Results of last cleanup on reboot operation:\n");
    bool pending = false, allSucceeded = true;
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
        Printf(printf_output,
               L"A reboot is required to complete the cleanup from a previous scan.\n"
               L"Please restart the system and then run the scan again.\n\n");
        return ERROR_SUCCESS_REBOOT_REQUIRED;
    }
    if (allSucceeded) Printf(printf_output, L"All operations completed successfully.\n\n");
    return ERROR_SUCCESS;
}

void TamberControl::ResetBootTasks() {
    if (!ReadStoredResults(*this).empty()) {
        RemoveCleanupService();
        FileTaskStore().DeleteComponents();
        Printf(printf_output, L"Resetting pending boot tasks.\n\n");
    }
    const DWORD result = UninstallBTComponents();
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
        Printf(printf_error, L"Failed to uninstall boot task components (%s).\n\n",
               ErrorText(result).c_str());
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
        Printf(printf_error, L"Error: RegCreateKeyEx failed (%s)\n",
               ErrorText(DWORD(result)).c_str());
        return;
    }
    result = WriteString(key.get(), kToolName, command);
    if (result != ERROR_SUCCESS) {
        Printf(printf_error, L"Error: RegSetValueEx failed (%s)\n",
               ErrorText(DWORD(result)).c_str());
    }
}

void TamberControl::Uninstall() {
    Printf(printf_error, L"Uninstalling Veltrin Remedy Tool.\n");
    const char* productCode = configLoaded ? RootChildText("productcode") : nullptr;
    if (productCode == nullptr || !IsBracedGuid(productCode)) {
        // The tool stays installed: only the pending tasks go.
        ResetBootTasks();
        Printf(printf_error, L"Error: failed to read product code from config.xml\n");
        return;
    }
    // Nothing of the tool is to stay outside its folder, which the installer removes.
    RemoveFromSystem();
    Sleep(5000);
    CloseLog();
    std::fflush(nullptr);
    // The installer inherits the current folder, which the boot component steps left in the tool
    // folder; a folder in use as a current folder cannot be removed, so it starts in the system
    // folder instead.
    wchar_t systemFolder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(systemFolder, MAX_PATH);
    if (length > 0 && length < MAX_PATH) SetCurrentDirectoryW(systemFolder);
    // The installer takes over: this process ends here, without its exit-time cleanup, so that the
    // installer can remove the tool's files.
    const std::string code(productCode);
    const intptr_t started =
        _spawnlp(_P_NOWAIT, "msiexec.exe", "msiexec.exe", "/qb", "/x", code.c_str(), nullptr);
    if (started == -1) return;
    _exit(0);
}

bool RebootSystem() {
    // Also false when the account does not hold the privilege at all.
    if (!SetProcessPrivilege(SE_SHUTDOWN_NAME, true)) return false;
    return ExitWindowsEx(EWX_REBOOT, SHTDN_REASON_MAJOR_OPERATINGSYSTEM |
                                         SHTDN_REASON_MINOR_SECURITYFIX) != FALSE;
}
