// Started by the helper's run form in the tests: writes its command line to the file named by
// VELTRIN_PROBE_OUTPUT and exits with the number its last argument gives.
#include <windows.h>

#include "ScopedHandles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    const char* output = std::getenv("VELTRIN_PROBE_OUTPUT");
    if (output != nullptr) {
        if (veltrin::UniqueStream file{std::fopen(output, "wb")}) {
            std::fputs(GetCommandLineA(), file.get());
        }
    }
    const char* last = std::strrchr(GetCommandLineA(), ' ');
    return last != nullptr ? std::atoi(last + 1) : 0;
}
