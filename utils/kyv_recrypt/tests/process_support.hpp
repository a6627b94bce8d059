// Shared pieces of the process tests: running the built kyv_recrypt and
// kyv_mgr, scratch data directories with key groups, and the plug-in loaded
// with dlopen as the reference transform of pages and lobref chunks.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kyv_crypto/kyv_crypto_plugin.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace recrypt_test {

namespace fs = std::filesystem;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;

inline constexpr std::int32_t shut_down = 1;
inline constexpr std::int32_t in_production = 6;
inline constexpr std::size_t page_size = 8192;

// The lobref value of the scratch clusters.
inline const std::string lobref_id = "00112233-4455-6677-8899-aabbccddeeff";

// `count` pages of a data file: content from the seed, the page's LSN (bytes
// 0..7) zero when asked.
std::string pages(std::size_t count, unsigned seed, bool zero_lsn = false);

// The hidden copies and the temporaries of new journals left in `dir`.
std::vector<std::string> leftovers(const fs::path& dir);

// 32 key bytes that differ for every seed.
std::array<std::uint8_t, 32> key_bytes(unsigned seed);
std::string as_string(const std::array<std::uint8_t, 32>& bytes);

// A control file of 8192 bytes with `state` as its state word.
void write_control_file(const fs::path& data_dir, std::int32_t state);

// Runs kyv_recrypt with English texts and without PG* variables, then with
// the caller's environment changes.
ProcessResult run_recrypt(const std::vector<std::string>& args, ProcessOptions options = {});
ProcessResult run_mgr(const std::vector<std::string>& args);

// The log line of a record, as the program writes it.
std::string error_line(const std::string& message);
std::string warn_line(const std::string& message);

inline const std::string start_warning =
    "Please do not start the DBMS server while the utility is running, it will cause irreparable data corruption\n";

// Puts key groups into `data_dir`: the current group holds master key
// `old_seed` under a file key, the new group master key `new_seed`; the key
// files lie in `keys_dir`. The control file must say shut down.
void make_key_groups(const fs::path& data_dir, const fs::path& keys_dir, unsigned old_seed, unsigned new_seed);

// The plug-in, loaded with dlopen from the build tree.
class ReferencePlugin {
public:
    ReferencePlugin();
    ReferencePlugin(const ReferencePlugin&) = delete;
    ReferencePlugin& operator=(const ReferencePlugin&) = delete;
    ~ReferencePlugin();

    // A data file's content re-encrypted page by page, from `old_key` to `new_key`.
    std::string data_file(std::string content, std::uint32_t node, std::uint64_t first_block,
                          const std::array<std::uint8_t, 32>& old_key,
                          const std::array<std::uint8_t, 32>& new_key) const;
    // A lobref file's content re-encrypted in chunks of 8192 bytes.
    std::string lobref_file(std::string content, const std::array<std::uint8_t, 16>& uuid,
                            const std::array<std::uint8_t, 32>& old_key,
                            const std::array<std::uint8_t, 32>& new_key) const;

private:
    kyv_crypto_plugin::Reencryptor reencryptor(const std::array<std::uint8_t, 32>& old_key,
                                               const std::array<std::uint8_t, 32>& new_key) const;

    void* handle_ = nullptr;
    kyv_pair (*get_)() = nullptr;
};

// kyv_recrypt started in the background with the environment of
// run_recrypt: its standard input is a pipe that the test writes, its
// standard output and error are read together.
class RunningRecrypt {
public:
    explicit RunningRecrypt(const std::vector<std::string>& args);
    RunningRecrypt(const RunningRecrypt&) = delete;
    RunningRecrypt& operator=(const RunningRecrypt&) = delete;
    // Kills the process if it still runs.
    ~RunningRecrypt();

    // Reads its output until it holds `text` (true) or 30 seconds pass or
    // the output ends (false).
    bool wait_for(const std::string& text);
    void write_input(const std::string& text);
    // Closes its input, reads the rest of its output and waits for it.
    ProcessResult finish();

private:
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string output_;
};

// The bytes of a UUID text.
std::array<std::uint8_t, 16> uuid_bytes(const std::string& text);

// The path stem of a lobref value under a storage directory.
fs::path lobref_stem(const fs::path& storage, std::uint32_t db_oid, const std::string& uuid);

}  // namespace recrypt_test
