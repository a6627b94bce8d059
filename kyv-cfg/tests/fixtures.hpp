// Key material and file helpers shared by the key store tests.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_dir.hpp"

namespace kyv_cfg_test {

// The bytes 0, 1, ..., 31 and their canonical Base64 text.
inline std::vector<std::uint8_t> counting_bytes(std::size_t n = 32, std::uint8_t first = 0) {
    // Values run first, first+1, and so on, wrapping modulo 256 because iota steps a uint8_t:
    // first = 240 with n = 32 gives 240..255, then 0..15.
    std::vector<std::uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}
inline constexpr std::string_view kCountingBase64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The length comes from the span, so zero bytes inside the data are kept rather than ending the
// string.
inline std::string as_text(std::span<const std::uint8_t> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline std::vector<std::uint8_t> to_vector(std::span<const std::uint8_t> bytes) {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

inline void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    testing_support::write_file(path, as_text(bytes));
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    const std::string text = testing_support::read_file(path);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline unsigned permission_bits(const std::filesystem::path& path) {
    struct stat st {};
    // A failed stat returns all bits set, which no value masked with 07777 can equal, so a
    // permission check on a missing file fails instead of matching.
    if (::stat(path.c_str(), &st) != 0) {
        return 0xFFFFFFFFu;
    }
    // 07777 keeps the setuid, setgid and sticky bits along with rwx and drops the file type bits.
    return static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace kyv_cfg_test
