// native.exe: the 64-bit install helper started by the 32-bit programs of the tool.
#include "NativeCommands.h"

int main(int argc, char** argv) { return veltrin::RunNative(argc, argv); }
