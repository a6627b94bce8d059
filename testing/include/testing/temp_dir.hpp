// A scratch directory that is removed, with everything in it, when its owner
// goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

class TempDir {
public:
    // Creates a fresh directory under $TMPDIR (or /tmp) named <prefix>XXXXXX.
    explicit TempDir(std::string_view prefix = "kyv-test-");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Small file helpers for fixtures; they throw std::runtime_error on failure.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

}  // namespace testing_support
