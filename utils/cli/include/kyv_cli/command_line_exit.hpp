// How a command line that runs nothing ends, apart from the parser, so that
// the programs' own headers need not include it.
#pragma once

#include <string>

namespace kyv_cli {

// The end of a command line that runs nothing: what to print on each stream
// and the exit status.
struct CommandLineExit {
    int status = 0;
    std::string out;
    std::string err;
};

}  // namespace kyv_cli
