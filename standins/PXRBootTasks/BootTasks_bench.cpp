// Times the programs that work through the task store after a restart, on stores of many tasks
// whose items are not there:
// - boot: the boot-time program PXRBootTasks.exe (beside this program), started as the restart
//   starts it, on "DeleteFile" tasks of missing files;
// - service: the clean-up service's run over the store (CCleanupTask, in this process, logging to
//   a file as the service does), on "DeleteKey" tasks of missing keys.
// Each figure covers the whole run: reading the store, every task, the merged save. The statuses
// are read back and checked, so a run that skipped its work does not pass for a fast one.
//
//   boottasks_bench.exe [boot|service|both] [task counts ...]   (both; 1000 10000 100000)
#include "BootTasksControl.h"
#include "CleanupLog.h"
#include "CleanupTask.h"
#include "SystemUtil.h"
#include "TaskStore.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

using namespace veltrin;

namespace {

using Clock = std::chrono::steady_clock;

std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

// A folder of its own under the temporary folder, removed with what the run left in it.
class BenchFolder {
public:
    BenchFolder() {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        path_ = std::wstring(temp) + L"veltrin-boottasks-bench-" +
                std::to_wstring(GetCurrentProcessId()) + L"\\";
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~BenchFolder() {
        for (const wchar_t* name : {L"tasks.cfg", L"tasks.cfg.new", L"service.log"}) {
            DeleteFileW((path_ + name).c_str());
        }
        RemoveDirectoryW(path_.c_str());
    }
    const std::wstring& path() const { return path_; }

private:
    std::wstring path_;
};

// Writes a store of `count` pending tasks made by `make` (task number in, task out).
template <class Make>
bool WriteStore(const std::wstring& store, int count, Make make) {
    BootTaskList tasks;
    tasks.reserve(count);
    for (int i = 0; i < count; ++i) tasks.push_back(make(i));
    BTCXOREncrypt encrypt;
    return SUCCEEDED(SaveTaskFile(store, encrypt, tasks));
}

// How many tasks of the store have the status.
int CountStatus(const std::wstring& store, std::int32_t status) {
    BTCXOREncrypt encrypt;
    BootTaskList tasks;
    LoadTaskFile(store, encrypt, tasks);
    int matching = 0;
    for (const BootTaskComponent& task : tasks) matching += task.GetStatus() == status;
    return matching;
}

// Seconds the program took on the store, or a negative number when it could not run.
double RunBootTimeProgram(const std::wstring& store) {
    std::wstring command = L"\"" + ProgramFolder() + L"PXRBootTasks.exe\" \"" + store + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    const Clock::time_point start = Clock::now();
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        std::fwprintf(stderr, L"cannot start PXRBootTasks.exe (%lu)\n", GetLastError());
        return -1;
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    DWORD exitCode = 1;
    GetExitCodeProcess(info.hProcess, &exitCode);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    if (exitCode != 0) {
        std::fwprintf(stderr, L"PXRBootTasks.exe ended with 0x%08lX\n", exitCode);
        return -1;
    }
    return seconds;
}

bool TimeBootTimeProgram(const BenchFolder& folder, int count) {
    const std::wstring store = folder.path() + L"tasks.cfg";
    std::wstring device;
    if (FAILED(ToDevicePath(folder.path(), device))) return false;
    const bool written = WriteStore(store, count, [&](int i) {
        const std::wstring name = L"missing" + std::to_wstring(i) + L".exe";
        return BootTaskComponent(kNewTaskId, L"Bench", kCommandDeleteFile, folder.path() + name,
                                 kTaskPending, {device + name});
    });
    if (!written) return false;
    const double seconds = RunBootTimeProgram(store);
    if (seconds < 0) return false;
    const int notFound = CountStatus(store, ERROR_FILE_NOT_FOUND);
    std::wprintf(
        L"boot-time program  %7d file tasks on missing files      %8.2f s  %9.1f us/task%ls\n",
        count, seconds, seconds * 1e6 / count, notFound == count ? L"" : L"  (WRONG STATUSES)");
    return notFound == count;
}

bool TimeCleanupService(const BenchFolder& folder, int count) {
    const std::wstring store = folder.path() + L"tasks.cfg";
    const bool written = WriteStore(store, count, [](int i) {
        const std::wstring key = L"HKLM\\SOFTWARE\\VeltrinBenchMissing\\Key" + std::to_wstring(i);
        return BootTaskComponent(kNewTaskId, L"Bench", kCommandDeleteKey, key, kTaskPending,
                                 {L"UNKNOWN"});
    });
    if (!written) return false;
    CleanupLog::Instance().Open(folder.path() + L"service.log");
    const Clock::time_point start = Clock::now();
    CCleanupTask(store).ProcessServiceTasks();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    CleanupLog::Instance().Open(std::wstring());
    // Deleting a key that is not there counts as done.
    const int done = CountStatus(store, 0);
    std::wprintf(
        L"clean-up service   %7d registry tasks on missing keys   %8.2f s  %9.1f us/task%ls\n",
        count, seconds, seconds * 1e6 / count, done == count ? L"" : L"  (WRONG STATUSES)");
    return done == count;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring which = L"both";
    int first = 1;
    if (argc > 1 && (std::wcscmp(argv[1], L"boot") == 0 || std::wcscmp(argv[1], L"service") == 0 ||
                     std::wcscmp(argv[1], L"both") == 0)) {
        which = argv[1];
        first = 2;
    }
    std::vector<int> counts;
    for (int i = first; i < argc; ++i) counts.push_back(_wtoi(argv[i]));
    if (counts.empty()) counts = {1000, 10000, 100000};

    BenchFolder folder;
    bool ok = true;
    for (int count : counts) {
        if (count <= 0 || count > kMaxStoredTasks) {
            std::fwprintf(stderr, L"a count is between 1 and %d\n", kMaxStoredTasks);
            return 2;
        }
        if (which != L"service") ok = TimeBootTimeProgram(folder, count) && ok;
        if (which != L"boot") ok = TimeCleanupService(folder, count) && ok;
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
