/*
 * Test helpers that run the built kyv_recrypt and kyv_mgr binaries and build the files they work
 * on. Deterministic generators (keys, pages, control file) fill scratch data directories, and
 * make_key_groups calls kyv_mgr twice to add the current and the new key group. run_recrypt runs
 * kyv_recrypt to completion; RunningRecrypt forks it and talks to it over pipes, using the same
 * environment rules. ReferencePlugin loads the crypto library with dlopen and applies its
 * re-encryptor to pages and lobref chunks, giving results to compare against.
 */
#include "process_support.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string_view>

// Read by the RunningRecrypt constructor to copy the parent's environment before forking.
extern char** environ;

namespace recrypt_test {

std::array<std::uint8_t, 32> key_bytes(unsigned seed) {
    std::array<std::uint8_t, 32> key{};
    for (unsigned i = 0; i < 32; ++i) {
        // An affine function of seed and index masked to 8 bits, e.g. seed 0 gives 11, 40, 69, and
        // seed 1 starts at 84; seeds 256 apart produce the same key.
        key[i] = static_cast<std::uint8_t>((seed * 73U + i * 29U + 11U) & 0xffU);
    }
    return key;
}

// A byte-for-byte copy that keeps zero bytes, so the string is always 32 chars long.
std::string as_string(const std::array<std::uint8_t, 32>& bytes) { return std::string(bytes.begin(), bytes.end()); }

void write_control_file(const fs::path& data_dir, std::int32_t state) {
    // All bytes are zero except the state word at offsets 16..19, stored little-endian whatever
    // the host order, e.g. in_production (6) gives 06 00 00 00.
    std::string content(8192, '\0');
    // Converting to unsigned keeps the shifts well defined for a negative state.
    const auto raw = static_cast<std::uint32_t>(state);
    for (unsigned i = 0; i < 4; ++i) {
        content[16 + i] = static_cast<char>((raw >> (8 * i)) & 0xffU);
    }
    // Creates global/ so the write also works in an empty data directory.
    fs::create_directories(data_dir / "global");
    testing_support::write_file(data_dir / "global" / "pg_control", content);
}

ProcessResult run_recrypt(const std::vector<std::string>& args, ProcessOptions options) {
    // Defaults go first: LANG is forced to C, and the nullopt entries name variables that must not
    // be passed on.
    std::vector<std::pair<std::string, std::optional<std::string>>> env{{"LANG", "C"},
                                                                        {"LC_ALL", std::nullopt},
                                                                        {"HTTP_ACCEPT_LANGUAGE", std::nullopt},
                                                                        {"PGDATA", std::nullopt},
                                                                        {"PGDATABASE", std::nullopt},
                                                                        {"PGUSER", std::nullopt},
                                                                        {"PGHOST", std::nullopt},
                                                                        {"PGPORT", std::nullopt},
                                                                        {"PGPASSWORD", std::nullopt}};
    // Caller entries come after the defaults, so a test can set one of the cleared variables
    // again, e.g. PGDATA.
    env.insert(env.end(), options.env.begin(), options.env.end());
    options.env = std::move(env);
    return testing_support::run_process(KYV_BIN_DIR "/kyv_recrypt", args, options);
}

ProcessResult run_mgr(const std::vector<std::string>& args) {
    ProcessOptions options;
    // kyv_mgr gets a smaller set: only LANG is forced and only PGDATA is cleared.
    options.env = {{"LANG", "C"}, {"PGDATA", std::nullopt}};
    return testing_support::run_process(KYV_BIN_DIR "/kyv_mgr", args, options);
}

// ANSI colour codes, red for ERROR and yellow for WARN, with the trailing newline, so tests can
// compare output exactly.
std::string error_line(const std::string& message) { return "[\x1b[31mERROR\x1b[0m] " + message + "\n"; }
std::string warn_line(const std::string& message) { return "[\x1b[33mWARN\x1b[0m] " + message + "\n"; }

std::string pages(std::size_t count, unsigned seed, bool zero_lsn) {
    std::string content(count * page_size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // Every byte is in 1..251 and never zero; the index is absolute, so pages differ, e.g.
        // seed 0 gives 1, 8, 15 and seed 1 starts at 132.
        content[i] = static_cast<char>((i * 7 + seed * 131) % 251 + 1);
    }
    if (zero_lsn) {
        for (std::size_t p = 0; p < count; ++p) {
            // Clears the first 8 bytes of each page, the only zero bytes in the result.
            std::fill_n(content.begin() + static_cast<std::ptrdiff_t>(p * page_size), 8, '\0');
        }
    }
    return content;
}

std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Looks at the top level of `dir` only; directory_iterator has no fixed order, so callers
        // should not rely on the order of names.
        if (name.ends_with(".kyv_recrypt") || name.starts_with(".kyv_recrypt.journal.tmp-")) {
            names.push_back(name);
        }
    }
    return names;
}

void make_key_groups(const fs::path& data_dir, const fs::path& keys_dir, unsigned old_seed, unsigned new_seed) {
    fs::create_directories(keys_dir);
    // Writes the key for `seed` into keys_dir and returns its path as a command-line argument.
    const auto file = [&](const std::string& name, unsigned seed) {
        const fs::path path = keys_dir / name;
        testing_support::write_file(path, as_string(key_bytes(seed)));
        return path.string();
    };
    const std::string data = data_dir.string();
    // A first copy under a file key that is missing later would be passed
    // over; here every copy works.
    auto r =
        run_mgr({"-d", data, "init", "-m", "fs", "-k", file("old.key", 1000 + old_seed), file("old.master", old_seed)});
    if (r.exit_code != 0) {
        throw std::runtime_error("kyv_mgr init: " + r.err);
    }
    // The second init, with --new, makes the new group; its file key uses seed 1000 + new_seed, so
    // it differs from its master key.
    r = run_mgr({"-d", data, "--new", "init", "-m", "fs", "-k", file("new.key", 1000 + new_seed),
                 file("new.master", new_seed)});
    if (r.exit_code != 0) {
        throw std::runtime_error("kyv_mgr --new init: " + r.err);
    }
}

// ------------------------------------------------------------------ reference

ReferencePlugin::ReferencePlugin() {
    // RTLD_NOW resolves every symbol at load time, so a broken library fails here with the dlerror
    // text instead of at first use.
    handle_ = ::dlopen(KYV_LIB_DIR "/libkyv_crypto.so", RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    }
    // The entry point returns a kyv_pair, which reencryptor wraps in a Plugin on each call.
    get_ = reinterpret_cast<kyv_pair (*)()>(::dlsym(handle_, "kyv_crypto_get_plugin"));
    if (get_ == nullptr) {
        throw std::runtime_error("no kyv_crypto_get_plugin");
    }
}

// handle_ is never null here because the constructor throws first, and copying is deleted, so the
// library is closed only once.
ReferencePlugin::~ReferencePlugin() { ::dlclose(handle_); }

kyv_crypto_plugin::Reencryptor ReferencePlugin::reencryptor(const std::array<std::uint8_t, 32>& old_key,
                                                            const std::array<std::uint8_t, 32>& new_key) const {
    using kyv_crypto_plugin::CipherKey;
    // Each call builds a fresh Plugin and gives it copies of both keys; a failed creation throws.
    const kyv_crypto_plugin::Plugin plugin(get_());
    auto made = plugin.create_reencryptor(CipherKey::copy_of(old_key), CipherKey::copy_of(new_key));
    if (!made) {
        throw std::runtime_error("no re-encryptor");
    }
    return std::move(*made);
}

std::string ReferencePlugin::data_file(std::string content, std::uint32_t node, std::uint64_t first_block,
                                       const std::array<std::uint8_t, 32>& old_key,
                                       const std::array<std::uint8_t, 32>& new_key) const {
    auto r = reencryptor(old_key, new_key);
    auto* bytes = reinterpret_cast<std::uint8_t*>(content.data());
    // Only whole pages are transformed, with block number first_block + p; e.g. 20000 bytes
    // transforms two pages and leaves the last 3616 bytes as they are.
    for (std::size_t p = 0; (p + 1) * page_size <= content.size(); ++p) {
        const std::span<std::uint8_t, page_size> page(bytes + p * page_size, page_size);
        if (!r.reencrypt_db_block(page, node, first_block + p)) {
            throw std::runtime_error("page transform failed");
        }
    }
    return content;
}

std::string ReferencePlugin::lobref_file(std::string content, const std::array<std::uint8_t, 16>& uuid,
                                         const std::array<std::uint8_t, 32>& old_key,
                                         const std::array<std::uint8_t, 32>& new_key) const {
    auto r = reencryptor(old_key, new_key);
    auto* bytes = reinterpret_cast<std::uint8_t*>(content.data());
    // Chunks of page_size at byte offset `at`, and the last one may be shorter, e.g. 10000 bytes
    // gives 8192 at 0 and 1808 at 8192.
    for (std::size_t at = 0; at < content.size(); at += page_size) {
        const std::size_t n = std::min(page_size, content.size() - at);
        if (!r.reencrypt_lobref_block(std::span(bytes + at, n), uuid, at)) {
            throw std::runtime_error("chunk transform failed");
        }
    }
    return content;
}

// ------------------------------------------------------------------ background

RunningRecrypt::RunningRecrypt(const std::vector<std::string>& args) {
    ::signal(SIGPIPE, SIG_IGN);
    // argv and envp are built before fork and point into argv_store and env_store, which must stay
    // alive until execve; argv[0] is a full path because execve does not search PATH.
    std::vector<std::string> argv_store{KYV_BIN_DIR "/kyv_recrypt"};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_store) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // The environment of run_recrypt, made before fork.
    std::vector<std::string> env_store{"LANG=C"};
    // Copies environ, dropping LANG and the names run_recrypt clears; an entry without '=' is
    // taken as a whole name.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        const std::string_view name = variable.substr(0, variable.find('='));
        bool dropped = name == "LANG";
        for (const char* other :
             {"LC_ALL", "HTTP_ACCEPT_LANGUAGE", "PGDATA", "PGDATABASE", "PGUSER", "PGHOST", "PGPORT", "PGPASSWORD"}) {
            dropped = dropped || name == other;
        }
        if (!dropped) {
            env_store.emplace_back(variable);
        }
    }
    std::vector<char*> envp;
    for (auto& entry : env_store) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    int in[2];
    int out[2];
    // O_CLOEXEC keeps the pipe ends out of the exec'd program; the dup2 copies on 0, 1 and 2 lack
    // the flag, so they survive execve.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    // SIGPIPE is ignored in the parent so a write to a child that has exited fails instead of
    // killing the test; the child restores the default before execve.
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork");
    }
    // Child: stdin from the input pipe, stdout and stderr both into the output pipe; exit code 127
    // means execve failed.
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps only the write end of one pipe and the read end of the other, so reads see
    // EOF once the child exits.
    in_ = in[1];
    out_ = out[0];
}

RunningRecrypt::~RunningRecrypt() {
    // Whatever finish has not already closed or reaped is closed here, and a still-running child
    // is killed and waited for.
    if (in_ >= 0) {
        ::close(in_);
    }
    if (out_ >= 0) {
        ::close(out_);
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool RunningRecrypt::wait_for(const std::string& text) {
    // output_ keeps growing across calls, so text read by an earlier call matches at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output_.find(text) == std::string::npos) {
        // Rounding up keeps a partial millisecond from ending the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_ < 0) {
            return false;
        }
        pollfd fd{out_, POLLIN, 0};
        // A timeout or a poll error such as EINTR loops back to check the text and the deadline
        // again.
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        // On EOF or a read error the output is closed, and later calls return false unless the
        // text is already in output_.
        if (n <= 0) {
            ::close(out_);
            out_ = -1;
            return output_.find(text) != std::string::npos;
        }
        output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

void RunningRecrypt::write_input(const std::string& text) {
    // A single write; a short write, or a write after the child closed its input, throws.
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("write to kyv_recrypt");
    }
}

ProcessResult RunningRecrypt::finish() {
    ::close(in_);
    // Closing the input gives the child EOF on stdin; finish must be called only once, while the
    // child still runs.
    in_ = -1;
    while (out_ >= 0) {
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            ::close(out_);
            out_ = -1;
        } else {
            output_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // result.out holds stdout and stderr together; exit_code is set only on a normal exit and
    // signal only when a signal ended the child.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    ProcessResult result;
    result.out = output_;
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// ------------------------------------------------------------------ values

std::array<std::uint8_t, 16> uuid_bytes(const std::string& text) {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t digit = 0;
    for (const char c : text) {
        if (c == '-') {
            continue;
        }
        // The value of one hex digit in either case, e.g. "0a" gives the byte 0x0a; the text must
        // hold exactly 32 hex digits.
        const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        // Even digits fill the high nibble and odd digits the low one, so lobref_id gives 00 11 22
        // … ff.
        bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
        ++digit;
    }
    return bytes;
}

fs::path lobref_stem(const fs::path& storage, std::uint32_t db_oid, const std::string& uuid) {
    std::string hex;
    for (const char c : uuid) {
        if (c != '-') {
            hex += c;
        }
    }
    fs::path stem = storage / std::to_string(db_oid);
    // The 32 hex digits become eight components of four, e.g. storage/db_oid/0011/2233/…/eeff,
    // keeping the case of the input.
    for (std::size_t i = 0; i < 32; i += 4) {
        stem /= hex.substr(i, 4);
    }
    return stem;
}

}  // namespace recrypt_test
