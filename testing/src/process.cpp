/*
 * Runs a program as a child process and collects its exit status and both output streams.
 * run_process builds argv, the child's environment and PATH before fork, where the environment is
 * either the parent's or an empty one, plus per-variable overrides or removals. The child connects
 * three pipes to its standard streams and reports a failed chdir or exec as an errno through a
 * fourth, close-on-exec pipe. The parent then polls, feeding stdin_data and draining output until
 * both output pipes close or the deadline kills the child, and finally reaps it.
 */
#include "testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace testing_support {
namespace {

// Both ends are close-on-exec, so only the ends the child dup2s onto 0, 1 and 2 survive exec.
// close_end marks an end -1, so closing it twice is harmless, and the destructor closes whatever
// is left open.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
    }
    ~Pipe() { close_both(); }
    void close_end(int i) {
        if (fds[i] >= 0) {
            ::close(fds[i]);
            fds[i] = -1;
        }
    }
    void close_both() {
        close_end(0);
        close_end(1);
    }
};

// The map collapses duplicate names and sorts the result by name. An options.env entry without a
// value deletes the variable: for example, {PATH, no value} removes PATH even when environ has it.
std::vector<std::string> child_environment(const ProcessOptions& options) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    if (!options.clear_env) {
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq == std::string::npos) {
                continue;
            }
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [name, value] : options.env) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [name, value] : vars) {
        out.push_back(name + "=" + value);
    }
    return out;
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
    // A child that exits before reading all of its input must not take the
    // test down with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls are made.
    std::vector<std::string> argv_store;
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_store = child_environment(options);
    std::vector<char*> envp;
    for (auto& e : env_store) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // An empty string means the child keeps the parent's working directory.
    std::string cwd = options.cwd ? options.cwd->string() : std::string();
    // PATH lookup uses the child's PATH.
    std::string path_var = "/usr/local/bin:/usr/bin:/bin";
    // When the child's environment has no PATH, the fixed default list is searched instead.
    for (const auto& e : env_store) {
        if (e.rfind("PATH=", 0) == 0) {
            path_var = e.substr(5);
        }
    }

    // On a successful exec the write end of exec_status closes automatically, so the parent reads
    // EOF; on failure the child writes its errno there.
    Pipe in, out, err, exec_status;
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        dup2(in.fds[0], 0);
        dup2(out.fds[1], 1);
        dup2(err.fds[1], 2);
        signal(SIGPIPE, SIG_DFL);
        if (!cwd.empty()) {
            // With remove_cwd, the child removes its directory after entering it and so runs
            // inside a deleted directory. If either step fails, the child reports errno and exits
            // with 127.
            if (chdir(cwd.c_str()) != 0 || (options.remove_cwd && rmdir(cwd.c_str()) != 0)) {
                int e = errno;
                (void)!write(exec_status.fds[1], &e, sizeof e);
                _exit(127);
            }
        }
        if (program.find('/') != std::string::npos) {
            execve(program.c_str(), argv.data(), envp.data());
        } else {
            // Search PATH by hand: execvpe would use the parent's PATH.
            const char* p = path_var.c_str();
            // A candidate that would not fit in 4096 bytes, counting the slash and the terminator,
            // is skipped. An empty PATH entry yields "/program". execve returns only on failure,
            // so the loop then moves on to the next entry.
            char candidate[4096];
            while (*p != '\0') {
                const char* colon = std::strchr(p, ':');
                const std::size_t len = colon != nullptr ? static_cast<std::size_t>(colon - p) : std::strlen(p);
                if (len + 1 + program.size() + 1 < sizeof candidate) {
                    std::memcpy(candidate, p, len);
                    candidate[len] = '/';
                    std::memcpy(candidate + len + 1, program.c_str(), program.size() + 1);
                    execve(candidate, argv.data(), envp.data());
                }
                if (colon == nullptr) {
                    break;
                }
                p = colon + 1;
            }
        }
        // Reports the errno of the last failed attempt. The parent sees it and throws, so exit
        // code 127 is never returned as a result.
        int e = errno;
        (void)!write(exec_status.fds[1], &e, sizeof e);
        _exit(127);
    }

    // The parent drops the child's ends; otherwise its own copies would keep the output pipes open
    // and EOF would never arrive.
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    exec_status.close_end(1);
    int exec_errno = 0;
    // Blocks until the exec succeeds (EOF) or the child writes an errno. A full int means the
    // start failed, so the child is reaped and an exception is thrown.
    if (read(exec_status.fds[0], &exec_errno, sizeof exec_errno) == static_cast<ssize_t>(sizeof exec_errno)) {
        waitpid(pid, nullptr, 0);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(exec_errno));
    }

    ProcessResult result;
    std::size_t written = 0;
    // With no input to send, stdin is closed at once, so the child reads EOF right away.
    if (options.stdin_data.empty()) {
        in.close_end(1);
    }
    // The timeout counts from here, that is, after the exec succeeded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    // Input is fed only while some output pipe is still open. If the child closes both before
    // reading everything, the unsent input is dropped.
    while (out.fds[0] >= 0 || err.fds[0] >= 0) {
        pollfd fds[3];
        nfds_t n = 0;
        const auto add = [&](int fd, short events) {
            if (fd >= 0) {
                fds[n++] = pollfd{fd, events, 0};
            }
        };
        add(out.fds[0], POLLIN);
        add(err.fds[0], POLLIN);
        add(in.fds[1], POLLOUT);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Once the deadline passes, the child is sent SIGKILL; the waitpid below still reaps it
        // and records the signal.
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, n, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            // A partial write advances `written`. A write error, such as EPIPE now that SIGPIPE is
            // ignored, stops further input.
            if (fds[i].fd == in.fds[1]) {
                const ssize_t w =
                    write(in.fds[1], options.stdin_data.data() + written, options.stdin_data.size() - written);
                if (w > 0) {
                    written += static_cast<std::size_t>(w);
                }
                if (w < 0 || written == options.stdin_data.size()) {
                    in.close_end(1);
                }
                continue;
            }
            char buf[65536];
            const ssize_t r = read(fds[i].fd, buf, sizeof buf);
            // EOF or a read error closes only that one pipe, and the other pipe keeps being
            // drained.
            if (r <= 0) {
                if (fds[i].fd == out.fds[0]) {
                    out.close_end(0);
                } else {
                    err.close_end(0);
                }
                continue;
            }
            (fds[i].fd == out.fds[0] ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
        }
    }
    // Closes stdin if the loop ended before all the input was sent.
    in.close_end(1);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exactly one of exit_code and signal is filled in; for example, after a timeout, signal holds
    // SIGKILL.
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace testing_support
