// Runs a program as a child process and collects what it wrote and how it ended.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct ProcessOptions {
    // Working directory of the child; the parent's when absent.
    std::optional<std::filesystem::path> cwd;
    // After changing into `cwd`, remove that directory before the program
    // starts, so that the program runs in a removed current directory.
    bool remove_cwd = false;
    // Start from an empty environment instead of the parent's.
    bool clear_env = false;
    // Variables to set (a value) or to remove (no value), applied in order.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // Bytes written to the child's standard input, which is then closed.
    std::string stdin_data;
    // Give up and kill the child after this many seconds.
    int timeout_seconds = 60;
};

struct ProcessResult {
    // The exit status, or -1 when the child was ended by a signal.
    int exit_code = -1;
    // The signal that ended the child, or 0.
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Starts `program` (a path, or a name looked up through PATH) with `args`
// (not including argv[0]) and waits for it. Throws std::runtime_error when the
// child cannot be started.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

}  // namespace testing_support
