// The re-encryption journal on arbitrary content: opened for a run with fixed
// key check values in a scratch data directory. An interrupted journal of
// the same keys is continued (cut back to its whole lines); anything else
// readable is started anew or refused with an error. Whatever was opened
// records a file, is continued by the next run with that file done, and once
// complete refuses a further run from the same old key.
//
// The journal names files to put in place; renames outside the scratch
// directory are refused here, so no input can move a file of this machine.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "catalogs.hpp"
#include "fuzz_check.hpp"
#include "journal.hpp"

namespace {

namespace journal = kyv_recrypt::journal;

bool inside_scratch(const char* path) {
    const std::string prefix = kyv_fuzz::scratch_dir().native() + "/";
    return std::string_view(path).starts_with(prefix) && std::string_view(path).find("/..") == std::string_view::npos;
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const journal::KeyCheck keys{{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}};
constexpr std::string_view header = "kyv_recrypt journal 1 0102030405060708 090a0b0c0d0e0f10\n";

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    if (!inside_scratch(from) || !inside_scratch(to)) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_rename, from, to));
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The errors' texts come from the program's catalogs.
    FUZZ_CHECK(kyv_recrypt::catalogs::register_catalogs().has_value());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content = kyv_fuzz::as_text(data, size);
    const std::filesystem::path data_dir = kyv_fuzz::scratch_dir() / "data";
    std::filesystem::create_directories(data_dir / "kyv");
    const std::filesystem::path path = journal::Journal::file_path(data_dir);
    kyv_fuzz::write_file(path, content);

    auto opened = journal::Journal::open(data_dir, keys);
    if (!opened) {
        kyv_fuzz::check_error_chain(opened.error());
        return 0;
    }
    const std::string after = read_all(path);
    if (opened->resumed()) {
        // Continued: the content up to its last whole line, which begins with this run's header.
        FUZZ_CHECK(after == content.substr(0, content.rfind('\n') + 1));
        FUZZ_CHECK(after.starts_with(header));
    } else {
        FUZZ_CHECK(after == header);
    }

    const std::filesystem::path file = data_dir / "base" / "1" / "16384";
    FUZZ_CHECK(opened->commit(file).has_value());
    FUZZ_CHECK(opened->is_done(file));
    {
        auto next = journal::Journal::open(data_dir, keys);
        FUZZ_CHECK(next.has_value() && next->resumed() && next->is_done(file));
        FUZZ_CHECK(next->complete().has_value());
    }
    auto finished = journal::Journal::open(data_dir, keys);
    FUZZ_CHECK(!finished.has_value());
    FUZZ_CHECK(finished.error().kind() == journal::Error::Kind::CompleteWithSameKeys);
    kyv_fuzz::check_error_chain(finished.error());
    return 0;
}
