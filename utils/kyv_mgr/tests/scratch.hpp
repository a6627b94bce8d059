// Scratch data directories and the kyv_mgr runs of the process tests: key
// material, control files, the program run with a fixed locale, and the
// expected outputs and key groups.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace kyv_mgr_test {

namespace fs = std::filesystem;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

inline const std::string kyv_mgr_path = KYV_BIN_DIR "/kyv_mgr";

// Cluster states of the control file.
inline constexpr std::int32_t in_production = 6;
inline constexpr std::int32_t shut_down = 1;

// 32 key bytes that differ for every seed.
inline std::string key_bytes(unsigned seed) {
    std::string key(32, '\0');
    for (unsigned i = 0; i < 32; ++i) {
        key[i] = static_cast<char>((seed * 73U + i * 29U + 11U) & 0xffU);
    }
    return key;
}

inline std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const auto n = (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16) |
                       (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8) |
                       static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 2]));
        for (int shift = 18; shift >= 0; shift -= 6) {
            out += alphabet[(n >> shift) & 63U];
        }
    }
    if (bytes.size() - i == 2) {
        const auto n = (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16) |
                       (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8);
        out += alphabet[(n >> 18) & 63U];
        out += alphabet[(n >> 12) & 63U];
        out += alphabet[(n >> 6) & 63U];
        out += '=';
    } else if (bytes.size() - i == 1) {
        const auto n = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16;
        out += alphabet[(n >> 18) & 63U];
        out += alphabet[(n >> 12) & 63U];
        out += "==";
    }
    return out;
}

inline std::string armored(std::string_view bytes) {
    return "key for the tests\n-----BEGIN KEY-----\n" + base64(bytes) + "\n-----END KEY-----\ntrailing words\n";
}

// A control file of 8192 bytes with `state` as its state word.
inline void write_control_file(const fs::path& data_dir, std::int32_t state) {
    std::string content(8192, '\0');
    const auto raw = static_cast<std::uint32_t>(state);
    for (unsigned i = 0; i < 4; ++i) {
        content[16 + i] = static_cast<char>((raw >> (8 * i)) & 0xffU);
    }
    fs::create_directories(data_dir / "global");
    write_file(data_dir / "global" / "pg_control", content);
}

// Runs kyv_mgr with a fixed English locale and without PGDATA, then with the
// caller's environment changes.
inline ProcessResult kyv_mgr(const std::vector<std::string>& args, ProcessOptions options = {}) {
    std::vector<std::pair<std::string, std::optional<std::string>>> env{
        {"PGDATA", std::nullopt}, {"LANG", "C"}, {"LC_ALL", std::nullopt}, {"HTTP_ACCEPT_LANGUAGE", std::nullopt}};
    env.insert(env.end(), options.env.begin(), options.env.end());
    options.env = std::move(env);
    return testing_support::run_process(kyv_mgr_path, args, options);
}

inline ProcessOptions with_stdin(std::string data) {
    ProcessOptions options;
    options.stdin_data = std::move(data);
    return options;
}

// A scratch data directory (with a control file in `state` unless absent) and
// a place for key files outside it.
struct Scratch {
    TempDir root{"kyv-mgr-"};
    fs::path data = root / "data";
    fs::path keys = root / "keys";

    explicit Scratch(std::optional<std::int32_t> state = shut_down) {
        fs::create_directories(data);
        fs::create_directories(keys);
        if (state) {
            write_control_file(data, *state);
        }
    }

    void set_state(std::int32_t state) const { write_control_file(data, state); }

    // Writes a key file and returns its path (as a string for argument lists).
    std::string key_file(const std::string& name, std::string_view content) const {
        write_file(keys / name, content);
        return (keys / name).string();
    }

    fs::path kyv() const { return data / "kyv"; }
    fs::path kyv_new() const { return data / "kyv" / "new"; }
    fs::path kyv_old() const { return data / "kyv" / "old"; }

    std::string config() const { return read_file(kyv() / "kyv.toml"); }

    // kyv_mgr -d <data> args...
    ProcessResult run(std::vector<std::string> args, ProcessOptions options = {}) const {
        args.insert(args.begin(), {"-d", data.string()});
        return kyv_mgr(args, std::move(options));
    }

    // A current group (or with --new the new group) with copy 0 wrapped under
    // file key `file_key_seed`, holding master key `master_seed`.
    void init_fs(unsigned master_seed, unsigned file_key_seed, bool new_group = false) const {
        const std::string key = key_file("file-" + std::to_string(file_key_seed), key_bytes(file_key_seed));
        const std::string master = key_file("master-" + std::to_string(master_seed), key_bytes(master_seed));
        std::vector<std::string> args{"init", "-m", "fs", "-k", key, master};
        if (new_group) {
            args.insert(args.begin(), "--new");
        }
        const auto r = run(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    // Adds a copy of the group's master key (unwrapped from copy 0) under file key `file_key_seed`.
    void add_fs_from_copy0(unsigned file_key_seed, bool new_group = false) const {
        const std::string key = key_file("file-" + std::to_string(file_key_seed), key_bytes(file_key_seed));
        std::vector<std::string> args{"add", "-n", "0", "-m", "fs", "-k", key};
        if (new_group) {
            args.insert(args.begin(), "--new");
        }
        const auto r = run(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
};

inline const std::string pad35(35, ' ');

inline std::string report_line(std::uint32_t index, const std::string& status) {
    const std::string label = "Key " + std::to_string(index);
    return label + std::string(40 - label.size(), ' ') + status + "\n";
}

// The verify report of a group whose copies are all file-key copies.
inline std::string fs_report(const std::vector<std::pair<std::uint32_t, std::string>>& lines) {
    std::string report = "Found " + std::to_string(lines.size()) + " fs keys, checking:\n";
    for (const auto& [index, status] : lines) {
        report += report_line(index, status);
    }
    return report + "Found 0 pkcs11 keys\n";
}

inline void expect_ok(const ProcessResult& r, const std::string& out) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
}

inline void expect_error(const ProcessResult& r, const std::string& err) {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
}

inline void expect_error_prefix(const ProcessResult& r, const std::string& prefix) {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(prefix, 0), 0U) << r.err;
}

inline std::string not_found_chain(const fs::path& config) {
    return "Cannot open config\nCaused by:\n  -> Cannot open config \"" + config.string() +
           "\": No such file or directory\n  -> No such file or directory\n";
}

// ------------------------------------------------------------------ use-new

struct GroupFiles {
    std::string config;
    std::vector<std::string> keys;
};

inline GroupFiles files_of(const fs::path& dir, std::uint32_t key_count) {
    GroupFiles files{read_file(dir / "kyv.toml"), {}};
    for (std::uint32_t i = 0; i < key_count; ++i) {
        files.keys.push_back(read_file(dir / (std::to_string(i) + ".key")));
    }
    return files;
}

inline void expect_group(const fs::path& dir, const GroupFiles& files) {
    EXPECT_EQ(read_file(dir / "kyv.toml"), files.config) << dir;
    for (std::size_t i = 0; i < files.keys.size(); ++i) {
        EXPECT_EQ(read_file(dir / (std::to_string(i) + ".key")), files.keys[i]) << dir << " " << i;
    }
}

// A current group of master key 2 with copies 0 and 1, and a prepared new
// group of master key 8 with copies 0 and 1.
struct TwoGroups : Scratch {
    GroupFiles current;
    GroupFiles prepared;

    TwoGroups() {
        init_fs(2, 1);
        add_fs_from_copy0(3);
        init_fs(8, 5, true);
        add_fs_from_copy0(6, true);
        current = files_of(kyv(), 2);
        prepared = files_of(kyv_new(), 2);
    }
};

}  // namespace kyv_mgr_test
