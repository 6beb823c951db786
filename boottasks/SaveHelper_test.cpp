// Test helper: saves one task into the given store file through a controller, as a second process
// would. Arguments: store path, threat name. Exit code 0 on success.
#include "BootTasksControl.h"

#include <cstdio>
#include <exception>

using namespace veltrin;

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    try {
        ReadWriteBootTasks<FileTaskStore> control{FileTaskStore(argv[1])};
        if (FAILED(AddDeleteFileTask(argv[2], L"C:\\helper.exe", control))) return 3;
        return control.SaveTasks(false) == S_OK ? 0 : 4;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 5;
    }
}
