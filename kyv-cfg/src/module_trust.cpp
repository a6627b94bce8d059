/*
 * Decides which file a PKCS#11 module name stands for and whether that file may be loaded.
 * module_file resolves a bare name through library_directories, which collects LD_LIBRARY_PATH
 * entries, the directories ConfigReader gathers from the loader's configuration and its includes,
 * and the system directories, in that order, each kept once by add_directory. trusted_module_path
 * then resolves links with realpath and walks the result down from the root through O_PATH
 * descriptors, testing each level with distrust before it opens the next name. Every failure
 * becomes a LibraryLoading error through refused or failed.
 */
#include "module_trust.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/dir.hpp"
#include "support/error.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"

namespace kyv_cfg::pkcs11 {
namespace {

// Path and reason are joined by a space, so a reason from distrust reads as a sentence, e.g.
// "/opt/m.so is writable by group or others".
BindingError refused(const std::filesystem::path& path, const std::string& reason) {
    return BindingError::library_loading(support::lossy_path(path) + " " + reason);
}

// The code is passed in rather than read from errno here, so callers can give either errno or the
// code an open reported.
BindingError failed(const std::filesystem::path& path, int code) {
    return BindingError::library_loading(support::lossy_path(path) + ": " + support::errno_text(code));
}

// Why the module file (`module`) or a directory above it may have been placed
// or changed by someone other than root and this process's effective user;
// none when it cannot.
std::optional<std::string> distrust(const struct stat& status, bool module) {
    // Only the module is tested for type; directories above it were opened with O_DIRECTORY.
    if (module && !S_ISREG(status.st_mode)) {
        return "is not a regular file";
    }
    const uid_t user = ::geteuid();
    // With euid 1000 and a file owned by uid 1001 the text is "is owned by uid 1001, not by root
    // or uid 1000"; a root run leaves out the "or uid" part, which would repeat root.
    if (status.st_uid != 0 && status.st_uid != user) {
        return "is owned by uid " + std::to_string(status.st_uid) + ", not by root" +
               (user != 0 ? " or uid " + std::to_string(user) : std::string());
    }
    const bool shared = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // The sticky exception applies only to root's directories, never to the module file itself.
    const bool sticky_of_root = !module && (status.st_mode & S_ISVTX) != 0 && status.st_uid == 0;
    if (shared && !sticky_of_root) {
        return "is writable by group or others";
    }
    return std::nullopt;
}

// A name that the loader would look for rather than open.
bool bare_name(const std::filesystem::path& path) {
    // An empty path is not bare, so module_file passes it through and trusted_module_path rejects
    // it.
    return !path.empty() && path.native().find('/') == std::string::npos;
}

// Bounds on reading the loader's configuration: far above any system's,
// and an include of a file by itself ends.
constexpr int kMaxIncludeDepth = 8;
// Counts every file attempted, including ones that fail to open, so an include of a file by itself
// spends this budget too.
constexpr std::size_t kMaxConfigFiles = 128;
constexpr std::size_t kMaxConfigSize = 65536;

bool blank(char c) noexcept { return c == ' ' || c == '\t'; }

bool space(char c) noexcept { return blank(c) || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// `line` begins with `word` and a blank.
bool keyword(std::string_view line, std::string_view word) {
    // At least one blank must follow the word: a bare "include" line is treated as a directory,
    // and add_directory drops it as relative.
    return line.size() > word.size() && line.starts_with(word) && blank(line[word.size()]);
}

void add_directory(std::vector<std::filesystem::path>& dirs, std::string_view dir) {
    // Trailing slashes go, as ldconfig drops them; a relative directory
    // would be taken from the current directory, which is never searched.
    while (dir.size() > 1 && dir.back() == '/') {
        // "/usr/lib//" becomes "/usr/lib"; the size guard keeps "/" itself.
        dir.remove_suffix(1);
    }
    // Empty text fails this test as well, so blank and comment-only lines add nothing.
    if (!dir.starts_with('/')) {
        return;
    }
    const std::filesystem::path path(dir);
    // The first occurrence wins, so a directory keeps the place its earliest source gave it.
    if (std::find(dirs.begin(), dirs.end(), path) == dirs.end()) {
        dirs.push_back(path);
    }
}

class Globbed {
public:
    // Flags 0 let glob sort the matches; any nonzero return, no match included, leaves matched_
    // false.
    explicit Globbed(const std::string& pattern) { matched_ = ::glob(pattern.c_str(), 0, nullptr, &glob_) == 0; }
    Globbed(const Globbed&) = delete;
    Globbed& operator=(const Globbed&) = delete;
    ~Globbed() { ::globfree(&glob_); }

    // The matches, sorted; none when nothing matched or glob failed.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        if (matched_) {
            // The matches are copied into strings, so they outlive the glob_t released by the
            // destructor.
            out.assign(glob_.gl_pathv, glob_.gl_pathv + glob_.gl_pathc);
        }
        return out;
    }

private:
    glob_t glob_{};
    bool matched_ = false;
};

// Reads the loader's configuration as ldconfig does: per line, "#" starts a
// comment; "include" and blank-separated glob patterns read the files they
// match; "hwcap" lines are ignored; any other line is a directory.
class ConfigReader {
public:
    explicit ConfigReader(std::vector<std::filesystem::path>& dirs) : dirs_(dirs) {}

    void read(const std::filesystem::path& file, int depth) {
        // The top file is read at depth 0, so depths 0 through 8 are read.
        if (depth > kMaxIncludeDepth || files_ >= kMaxConfigFiles) {
            return;
        }
        // Counted before the open, so unreadable files also use up the budget.
        ++files_;
        auto fd = support::open_regular_file(file);
        if (!fd) {
            return;
        }
        auto text = support::read_at_most(fd->get(), kMaxConfigSize, {});
        // A read error skips the whole file, as a failed open does.
        if (!text) {
            return;
        }
        std::string_view rest = *text;
        while (!rest.empty()) {
            // A last line with no newline has find return npos; the min clamps both the cut and
            // the removal to what is left.
            const std::size_t end = std::min(rest.find('\n'), rest.size());
            std::string_view line = rest.substr(0, end);
            rest.remove_prefix(std::min(end + 1, rest.size()));
            // The comment is cut before trimming, so "  /opt/lib # x" yields "/opt/lib".
            line = line.substr(0, line.find('#'));
            while (!line.empty() && space(line.front())) {
                line.remove_prefix(1);
            }
            while (!line.empty() && space(line.back())) {
                line.remove_suffix(1);
            }
            if (keyword(line, "include")) {
                // The patterns keep their leading blanks; include skips them.
                include(file, line.substr(std::string_view("include").size()), depth);
            } else if (!keyword(line, "hwcap")) {
                add_directory(dirs_, line);
            }
        }
    }

private:
    void include(const std::filesystem::path& from, std::string_view patterns, int depth) {
        while (!patterns.empty()) {
            if (blank(patterns.front())) {
                patterns.remove_prefix(1);
                continue;
            }
            std::size_t end = 0;
            while (end < patterns.size() && !blank(patterns[end])) {
                ++end;
            }
            const std::string_view pattern = patterns.substr(0, end);
            patterns.remove_prefix(end);
            const std::string anchored =
                pattern.starts_with('/') ? std::string(pattern) : (from.parent_path() / pattern).native();
            for (const std::string& file : Globbed(anchored).paths()) {
                read(file, depth + 1);
            }
        }
    }

    std::vector<std::filesystem::path>& dirs_;
    // Shared across the whole recursion of one reader, so the file limit holds for the entire tree
    // of includes.
    std::size_t files_ = 0;
};

}  // namespace

LibrarySearch system_library_search() {
    LibrarySearch search{.config = "/etc/ld.so.conf", .library_path = std::nullopt, .system_directories = {}};
    // A root run takes no LD_LIBRARY_PATH at all, so its modules come only from configured and
    // system directories.
    if (::geteuid() != 0) {
        // Null in a set-id run.
        if (const char* value = ::secure_getenv("LD_LIBRARY_PATH")) {
            search.library_path = value;
        }
    }
#ifdef KYV_LIBRARY_ARCHITECTURE
    // Joined by string-literal concatenation, so the macro must expand to a string literal.
    search.system_directories.emplace_back("/lib/" KYV_LIBRARY_ARCHITECTURE);
    search.system_directories.emplace_back("/usr/lib/" KYV_LIBRARY_ARCHITECTURE);
#endif
    search.system_directories.emplace_back("/lib");
    search.system_directories.emplace_back("/usr/lib");
    return search;
}

std::vector<std::filesystem::path> library_directories(const LibrarySearch& search) {
    std::vector<std::filesystem::path> dirs;
    if (search.library_path) {
        // The loader splits it at colons and semicolons.
        std::string_view rest = *search.library_path;
        while (!rest.empty()) {
            // "a::/b" yields "a", "" and "/b"; add_directory keeps only "/b".
            const std::size_t end = std::min(rest.find_first_of(":;"), rest.size());
            add_directory(dirs, rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
    }
    // Read after library_path so that its directories come first; duplicates listed in the
    // configuration are skipped.
    ConfigReader(dirs).read(search.config, 0);
    for (const auto& dir : search.system_directories) {
        // Passed through add_directory as well, so a system directory already listed keeps its
        // earlier place.
        add_directory(dirs, dir.native());
    }
    return dirs;
}

support::Result<std::filesystem::path, BindingError> module_file(const std::filesystem::path& path,
                                                                 const LibrarySearch& search) {
    if (!bare_name(path)) {
        return path;
    }
    for (const auto& dir : library_directories(search)) {
        const std::filesystem::path candidate = dir / path;
        struct stat status {};
        // stat follows links; the first entry that is not a directory wins even if it is not
        // regular, and trusted_module_path refuses such a file later.
        if (::stat(candidate.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
            return candidate;
        }
    }
    return support::unexpected(
        refused(path, "is in none of the loader's library directories; give the module's absolute path"));
}

support::Result<std::filesystem::path, BindingError> module_file(const std::filesystem::path& path) {
    // Checked here too, so the environment is never read for a path that is not bare.
    if (!bare_name(path)) {
        return path;
    }
    return module_file(path, system_library_search());
}

support::Result<std::filesystem::path, BindingError> trusted_module_path(const std::filesystem::path& path) {
    if (path.empty()) {
        return support::unexpected(BindingError::library_loading("the module path is empty"));
    }
    // With a null buffer realpath allocates the result with malloc, which the unique_ptr frees on
    // every return.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        return support::unexpected(failed(path, errno));
    }
    const std::filesystem::path real(resolved.get());
    std::vector<std::string> names;
    // "/usr/lib/x.so" gives the names "usr", "lib" and "x.so", walked from "/".
    for (const auto& part : real.relative_path()) {
        names.push_back(part.native());
    }

    std::filesystem::path reached = real.root_path();
    // O_PATH needs no read permission and is enough for fstat and openat.
    auto current = support::open_file(reached, O_PATH | O_DIRECTORY);
    if (!current) {
        return support::unexpected(failed(reached, current.error().code()));
    }
    for (std::size_t i = 0;; ++i) {
        // True once every name has been opened; if realpath returned "/" itself, the root is
        // checked as the module and refused as no regular file.
        const bool module = i == names.size();
        struct stat status {};
        if (::fstat(current->get(), &status) != 0) {
            return support::unexpected(failed(reached, errno));
        }
        if (auto reason = distrust(status, module)) {
            return support::unexpected(refused(reached, *reason));
        }
        if (module) {
            return real;
        }
        // The last name is the module itself, opened without O_DIRECTORY:
        // a link there is then looked at as a link, which is no regular file.
        reached /= names[i];
        const int directory = i + 1 < names.size() ? O_DIRECTORY : 0;
        int fd = -1;
        do {
            fd = ::openat(current->get(), names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | directory);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            return support::unexpected(failed(reached, errno));
        }
        // Replaces the held descriptor, so the next pass runs fstat on the object just opened and
        // no name is ever looked up again.
        current->reset(fd);
    }
}

}  // namespace kyv_cfg::pkcs11
