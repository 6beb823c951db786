// The container writer's command line: builds a data container's part files from input files.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kelvo {

// Runs the writer on `args` (without the program name); messages go to `out` and `err`.
// Answers the exit code: 0 done, 1 failed, 2 bad command line.
int RunKelvoWrite(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kelvo
