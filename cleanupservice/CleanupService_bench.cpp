// Figures for the clean-up service's run over a large task store: N "DeleteKey" tasks on keys
// that are not there (the save-mutex protocol, the registry calls, the log and the save back) for
// N = 1,000, 10,000 and 100,000, the most a store holds. Each run works on a store and a log in
// the temporary folder, not on the computer's own store. Run under Wine:
// bin/cleanupservice_bench.exe [largest N]
#include "BootTasksControl.h"
#include "CleanupLog.h"
#include "CleanupTask.h"
#include "TaskStore.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace veltrin;

namespace {

double Seconds(LARGE_INTEGER from, LARGE_INTEGER to) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return double(to.QuadPart - from.QuadPart) / double(frequency.QuadPart);
}

std::wstring TempPath(const wchar_t* name) {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    return std::wstring(folder) + name;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const long largest = argc > 1 ? std::wcstol(argv[1], nullptr, 10) : kMaxStoredTasks;
    const std::wstring store = TempPath(L"veltrin_cleanup_bench.cfg");
    const std::wstring log = TempPath(L"veltrin_cleanup_bench.txt");
    for (const long count : {1000L, 10000L, 100000L}) {
        if (count > largest) break;
        DeleteFileW(store.c_str());
        DeleteFileW(log.c_str());
        LARGE_INTEGER start, saved, ran;
        QueryPerformanceCounter(&start);
        {
            ReadWriteBootTasks<FileTaskStore> control{FileTaskStore(store)};
            for (long i = 0; i < count; ++i) {
                AddDeleteKeyTask(L"Bench",
                                 L"HKLM\\SOFTWARE\\VeltrinCleanupBench\\Missing" + std::to_wstring(i),
                                 control);
            }
            if (FAILED(control.SaveTasks(false))) {
                std::fputs("cannot save the task store\n", stderr);
                return 1;
            }
        }
        QueryPerformanceCounter(&saved);
        CleanupLog::Instance().Open(log);
        CCleanupTask(store).ProcessServiceTasks();
        CleanupLog::Instance().Open(L"");
        QueryPerformanceCounter(&ran);
        long done = 0;
        for (const BootTaskComponent& task :
             ReadWriteBootTasks<FileTaskStore>{FileTaskStore(store)}.GetTasks()) {
            done += task.GetStatus() == 0;
        }
        std::printf("%7ld registry tasks on missing keys: store saved in %.2f s, service run %.2f s "
                    "(%.1f us a task), %ld succeeded\n",
                    count, Seconds(start, saved), Seconds(saved, ran),
                    1e6 * Seconds(saved, ran) / double(count), done);
        std::fflush(stdout);
    }
    DeleteFileW(store.c_str());
    DeleteFileW(log.c_str());
    return 0;
}
