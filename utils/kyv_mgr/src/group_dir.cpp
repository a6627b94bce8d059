#include "group_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "kyv_cfg/lib.hpp"
#include "support/fs.hpp"

namespace kyv_mgr {
namespace {

bool exists_no_follow(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

bool is_key_file_name(std::string_view name) {
    constexpr std::string_view suffix = ".key";
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) {
        return false;
    }
    name.remove_suffix(suffix.size());
    return name.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::filesystem::path use_new_marker(const std::filesystem::path& data_dir) {
    return kyv_cfg::Config::kyv_dir(data_dir, false) / ".use-new.pending";
}

std::filesystem::path init_marker(const std::filesystem::path& kyv_dir) { return kyv_dir / ".kyv-init.pending"; }

support::Result<void, Error> refuse_while_use_new_unfinished(const std::filesystem::path& data_dir) {
    if (exists_no_follow(use_new_marker(data_dir))) {
        return support::unexpected(Error::use_new_unfinished(kyv_cfg::Config::kyv_dir(data_dir, false)));
    }
    return {};
}

void tidy_group_dir(const std::filesystem::path& kyv_dir) {
    const std::filesystem::path config = kyv_cfg::Config::cfg_path(kyv_dir);
    (void)support::remove_replace_leftovers(config);
    if (exists_no_follow(config)) {
        // The init that wrote it got as far as its kyv.toml.
        (void)::unlink(init_marker(kyv_dir).c_str());
    }
}

support::Result<std::vector<std::string>, support::IoError> group_files_in(const std::filesystem::path& kyv_dir) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(kyv_dir, ec);
    if (ec) {
        if (ec.value() == ENOENT) {
            return names;
        }
        return support::unexpected(support::IoError(ec.value()));
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (is_key_file_name(name)) {
            names.push_back(std::move(name));
        }
    }
    if (ec) {
        return support::unexpected(support::IoError(ec.value()));
    }
    std::sort(names.begin(), names.end());
    if (exists_no_follow(kyv_cfg::Config::cfg_path(kyv_dir))) {
        names.insert(names.begin(), "kyv.toml");
    }
    return names;
}

support::Result<void, support::IoError> create_marker(const std::filesystem::path& path) {
    auto fd = support::open_file(path, O_WRONLY | O_CREAT | O_NOFOLLOW, 0666);
    if (!fd) {
        return support::unexpected(std::move(fd).error());
    }
    if (auto closed = fd->close(); !closed) {
        return closed;
    }
    return support::sync_dir(path.parent_path());
}

}  // namespace kyv_mgr
