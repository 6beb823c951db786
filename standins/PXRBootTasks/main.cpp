// PXRBootTasks.exe: stand-in for the maker's boot-time program. Run early in the start of Windows
// (from "BootExecute"), it carries out the file and driver tasks of the task store. With an
// argument it works on that store file instead of the published one.
#include "BootTaskRunner.h"

#include <exception>

int wmain(int argc, wchar_t** argv) {
    try {
        const HRESULT result =
            veltrin::RunBootTasks(argc > 1 ? argv[1] : veltrin::BootTaskStorePath());
        return static_cast<int>(result);
    } catch (const std::exception&) {
        // The store could not be serialised or locked: nothing is lost, the tasks stay pending.
        return static_cast<int>(E_FAIL);
    }
}
