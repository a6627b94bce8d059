// The program entry of kyv_mgr: start-up order and the dispatch to one
// subcommand.
#pragma once

#include "command_line.hpp"

namespace kyv_mgr {

// Registers the catalogs, reads the command line, runs one subcommand and
// prints its failure; returns the exit status.
int run_manager(int argc, const char* const* argv);

}  // namespace kyv_mgr
