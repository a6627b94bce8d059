// The re-encryption journal on arbitrary content. The text reader either
// refuses it or accounts for its whole lines; a journal opened from it (in a
// scratch data directory, for a run with fixed key check values) is either
// refused with an error or, once the run records its end, refuses every
// further run from the same old key.
//
// The journal names files to put in place; renames outside the scratch
// directory are refused here, so no input can move a file of this machine.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "catalogs.hpp"
#include "fuzz_check.hpp"
#include "journal.hpp"

namespace {

namespace journal = kyv_recrypt::journal;

// The fuzzed journal may name any file: what is read from it is under test,
// not which files a record would have rewritten.
const journal::Recorded every_file = [](const journal::Places&, const journal::FileKey&) { return true; };

bool inside_scratch(const char* path) {
    const std::string prefix = kyv_fuzz::scratch_dir().native() + "/";
    return std::string_view(path).starts_with(prefix) && std::string_view(path).find("/..") == std::string_view::npos;
}

const journal::KeyCheck keys{{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}};

// `name` relative to the directory `dir` (a descriptor, or AT_FDCWD), as a path.
std::string path_at(int dir, const char* name) {
    if (name[0] == '/') {
        return name;
    }
    std::error_code ec;
    const std::filesystem::path base = dir == AT_FDCWD
                                           ? std::filesystem::current_path(ec)
                                           : std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(dir), ec);
    return ec ? std::string() : (base / name).native();
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    if (!inside_scratch(from) || !inside_scratch(to)) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_rename, from, to));
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    if (!inside_scratch(path_at(from_dir, from).c_str()) || !inside_scratch(path_at(to_dir, to).c_str())) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_renameat, from_dir, from, to_dir, to));
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The errors' texts come from the program's catalogs.
    FUZZ_CHECK(kyv_recrypt::catalogs::register_catalogs().has_value());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content = kyv_fuzz::as_text(data, size);
    const auto parsed = journal::parse(content);
    if (parsed) {
        FUZZ_CHECK(parsed->whole_length <= content.size());
        FUZZ_CHECK(parsed->whole_length == 0 || content[parsed->whole_length - 1] == '\n');
    } else {
        FUZZ_CHECK(!parsed.error().message().empty());
    }

    const std::filesystem::path data_dir = kyv_fuzz::scratch_dir() / "data";
    std::filesystem::remove_all(data_dir);
    std::filesystem::create_directories(data_dir / "kyv");
    kyv_fuzz::write_file(journal::Journal::file_path(data_dir), content);

    auto opened = journal::Journal::open(data_dir, std::nullopt, keys, every_file);
    if (!opened) {
        kyv_fuzz::check_error_chain(opened.error());
        return 0;
    }
    FUZZ_CHECK(opened->complete().has_value());
    auto finished = journal::Journal::open(data_dir, std::nullopt, keys, every_file);
    FUZZ_CHECK(!finished.has_value());
    FUZZ_CHECK(finished.error().kind() == journal::Error::Kind::FinishedFromSameOldKey);
    kyv_fuzz::check_error_chain(finished.error());
    return 0;
}
