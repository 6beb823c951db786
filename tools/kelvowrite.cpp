// kelvowrite: builds the engine's data container from input files (see --help).
#include <iostream>
#include <string>
#include <vector>

#include "KelvoWriteTool.h"

int main(int argc, char** argv) {
    return kelvo::RunKelvoWrite(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                std::cerr);
}
