// The software PKCS#11 token of the tests: its configuration written from C++,
// the path of the module, and its call log.
//
// The module (build/lib/libkyv_softtoken.so) reads the file named by
// KYV_SOFTTOKEN_CONFIG; see testing/softtoken/src/softtoken.cpp for its lines.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

inline constexpr const char* kSoftTokenConfigVariable = "KYV_SOFTTOKEN_CONFIG";
// The file that the marker module writes when it is loaded.
inline constexpr const char* kMarkerFileVariable = "KYV_MARKER_FILE";

struct SoftTokenKey {
    std::string id;
    std::array<std::uint8_t, 32> value{};
    unsigned long object_class = 4;  // CKO_SECRET_KEY
    unsigned long key_type = 0x32;   // CKK_GOST28147
};

struct SoftToken {
    unsigned long slot = 0;
    std::string serial;
    std::string label;
    std::optional<std::string> pin;
    // The token flags word; absent: the module's default (0x40d).
    std::optional<unsigned long> flags;
    // Wrong PINs before the PIN locks; absent: the module's default (10).
    std::optional<unsigned> tries;
    bool protected_path = false;
    bool removed = false;
    std::vector<SoftTokenKey> keys;
};

// `function` returns `rv` (a CKR_ name or a number) after `skip` normal
// calls, for `times` calls (absent: every call).
struct SoftTokenFailure {
    SoftTokenFailure(std::string function_name, std::string return_value, unsigned skip_calls = 0,
                     std::optional<unsigned> failing_calls = std::nullopt)
        : function(std::move(function_name)), rv(std::move(return_value)), skip(skip_calls), times(failing_calls) {}

    std::string function;
    std::string rv;
    unsigned skip;
    std::optional<unsigned> times;
};

struct SoftTokenConfig {
    std::vector<SoftToken> tokens;
    std::vector<SoftTokenFailure> failures;
    std::vector<std::string> missing;
    std::optional<std::size_t> encrypt_output;
    std::optional<std::size_t> decrypt_output;
    std::optional<std::filesystem::path> log;

    // The text of the configuration file.
    std::string text() const;
    // Writes the file; throws std::runtime_error on failure.
    void write(const std::filesystem::path& path) const;
};

// 32 key bytes that differ for every seed.
std::array<std::uint8_t, 32> softtoken_key_bytes(unsigned seed);

// The lines of the module's call log (empty when there is none yet).
std::vector<std::string> softtoken_log(const std::filesystem::path& path);
// The log lines that start with `prefix` (for example "C_Login").
std::vector<std::string> softtoken_calls(const std::filesystem::path& path, const std::string& prefix);

#ifdef KYV_LIB_DIR
// The module in the build tree.
inline std::filesystem::path softtoken_module_path() {
    return std::filesystem::path(KYV_LIB_DIR) / "libkyv_softtoken.so";
}
// A shared object of the build tree without C_GetFunctionList.
inline std::filesystem::path softtoken_no_function_list_path() {
    return std::filesystem::path(KYV_LIB_DIR) / "libkyv_softtoken_nolist.so";
}
// A shared object of the build tree, no module, whose constructor writes
// "loaded" to the file named by KYV_MARKER_FILE.
inline std::filesystem::path marker_module_path() {
    return std::filesystem::path(KYV_LIB_DIR) / "libkyv_marker_module.so";
}
#endif

}  // namespace testing_support
