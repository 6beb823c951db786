// Test helper: initialises the engine from the folder this program was copied to, and prints
// the result code and the engine library it loaded.
#include "EngineSetup.h"

#include <cstdio>

int wmain() {
    veltrin::OutputSink output;
    std::unique_ptr<veltrin::ScanContext> context;
    const DWORD code = veltrin::InitialiseEngine(output, context);
    std::printf("code=%lu\n", static_cast<unsigned long>(code));
    // The engine library this process loaded, if any.
    wchar_t path[MAX_PATH] = {};
    if (HMODULE engine = GetModuleHandleW(L"qmxi.dll")) GetModuleFileNameW(engine, path, MAX_PATH);
    std::printf("path=%ls\n", path);
    return static_cast<int>(code);
}
