#include "BootComponents.h"

#include "ScopedHandles.h"
#include "SystemInfo.h"

namespace veltrin {

namespace {

const wchar_t kCopyBootProgram[] = L"native.exe /cp_sys32 PXRBootTasks.exe";
const wchar_t kInstallDriverInf[] = L"native.exe /lhi PXRBootDriver\\PXRBootDriver.INF";
const wchar_t kInstallDriverService[] = L"native.exe /unsigned_bootdriver PXRBootDriver";
const wchar_t kRemoveBootProgram[] = L"native.exe /rm_sys32 PXRBootTasks.exe";
const wchar_t kUninstallDriverInf[] = L"native.exe /lhu PXRBootDriver\\PXRBootDriver.INF";

// XP and Server 2003 take the driver as a plain service; earlier and later systems its INF.
bool UsesPlainDriverService(int windowsVersion) {
    return windowsVersion > 500 && windowsVersion < 600;
}

DWORD RunInOrder(const std::vector<std::wstring>& commandLines) {
    for (const std::wstring& commandLine : commandLines) {
        const DWORD error = RunCommand(commandLine.c_str());
        if (error != ERROR_SUCCESS) return error;
    }
    return ERROR_SUCCESS;
}

}  // namespace

std::vector<std::wstring> InstallCommandLines(bool withDriver, int windowsVersion) {
    std::vector<std::wstring> commandLines = {kCopyBootProgram};
    if (withDriver) {
        commandLines.push_back(UsesPlainDriverService(windowsVersion) ? kInstallDriverService
                                                                      : kInstallDriverInf);
    }
    return commandLines;
}

std::vector<std::wstring> UninstallCommandLines() {
    return {kRemoveBootProgram, kUninstallDriverInf};
}

DWORD RunCommand(const wchar_t* commandLine) {
    // The helper takes its file names relative to its working folder, which must be the tool
    // folder; a failure here shows in the helper's own results, not in this start.
    SetCurrentDirectoryW(GetModuleFolder().c_str());

    std::wstring writable = commandLine;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    // Without an application name Windows looks for the program in the folder of the running
    // program first, which is the tool folder.
    if (!CreateProcessW(nullptr, &writable[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &started)) {
        return GetLastError();
    }
    UniqueHandle process(started.hProcess), thread(started.hThread);
    WaitForSingleObject(process.get(), INFINITE);
    return ERROR_SUCCESS;
}

DWORD InstallBTComponents(bool withDriver) {
    return RunInOrder(InstallCommandLines(withDriver, WindowsVersion()));
}

DWORD UninstallBTComponents() { return RunInOrder(UninstallCommandLines()); }

}  // namespace veltrin
