// Where a PKCS#11 module is loaded from: only a regular file that, like every
// directory above it, root or the running user owns and nobody else may
// write (a sticky directory of root's, as /tmp, excepted), wherever a link
// to it lies. The module is a shared object whose constructor writes a
// marker file, so a refusal shows that nothing of the module ran. The
// layouts give files to postgres, so the tests need root and that user.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kyv_cfg/cryptoki.hpp"
#include "module_trust.hpp"
#include "testing/softtoken.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kyv_cfg::Cryptoki;
using kyv_cfg::cryptoki::Error;
using kyv_cfg::pkcs11::BindingError;
using kyv_cfg::pkcs11::LibrarySearch;

const passwd* cluster_user() { return ::getpwnam("postgres"); }

std::string cluster_uid() { return std::to_string(cluster_user()->pw_uid); }

// A scratch tree of root's (mode 0755) in which a case lays out directories,
// module copies and links, each with its own mode and owner.
class Layout {
public:
    Layout() {
        fs::permissions(temp_.path(), fs::perms(0755));
        ::setenv(testing_support::kMarkerFileVariable, marker_.c_str(), 1);
    }
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
    ~Layout() { ::unsetenv(testing_support::kMarkerFileVariable); }

    const fs::path& base() const { return base_; }

    // A directory below the base with `mode`, owned by postgres or by root.
    fs::path dir(const std::string& relative, unsigned mode, bool cluster_owned = false) const {
        const fs::path path = base_ / relative;
        fs::create_directory(path);
        give(path, mode, cluster_owned);
        return path;
    }

    // A copy of the marker module.
    fs::path module(const std::string& relative, unsigned mode = 0644, bool cluster_owned = false) const {
        const fs::path path = base_ / relative;
        fs::copy_file(testing_support::marker_module_path(), path);
        give(path, mode, cluster_owned);
        return path;
    }

    // A link at `relative` to `target`, made by postgres or by root.
    fs::path link(const std::string& relative, const fs::path& target, bool cluster_owned = false) const {
        const fs::path path = base_ / relative;
        fs::create_symlink(target, path);
        if (cluster_owned) {
            EXPECT_EQ(::lchown(path.c_str(), cluster_user()->pw_uid, cluster_user()->pw_gid), 0) << path;
        }
        return path;
    }

    bool module_ran() const { return fs::exists(marker_); }

private:
    static void give(const fs::path& path, unsigned mode, bool cluster_owned) {
        if (cluster_owned) {
            EXPECT_EQ(::chown(path.c_str(), cluster_user()->pw_uid, cluster_user()->pw_gid), 0) << path;
        }
        // After chown, which clears no bits of a directory but would clear
        // set-id bits of a file.
        EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }

    testing_support::TempDir temp_{"kyv-cfg-trust-"};
    fs::path base_ = fs::canonical(temp_.path());
    fs::path marker_ = base_ / "marker";
};

#define REQUIRE_ROOT_AND_CLUSTER_USER()                                       \
    if (::geteuid() != 0 || cluster_user() == nullptr) {                      \
        GTEST_SKIP() << "needs root and the postgres user to own test files"; \
    }

struct Case {
    const char* name;
    // Lays out the case; returns the module path to load.
    std::function<fs::path(const Layout&)> setup;
    // The refusal's text: the path at fault (relative to the base) and why;
    // none when the module is loaded.
    std::optional<std::pair<std::string, std::string>> refusal;
};

TEST(ModuleTrust, ModuleIsLoadedOnlyWhereNobodyButRootCouldHavePutIt) {
    REQUIRE_ROOT_AND_CLUSTER_USER();
    const std::string owned = "is owned by uid " + cluster_uid() + ", not by root";
    const std::string writable = "is writable by group or others";
    const std::vector<Case> cases{
        {"a module in a directory of root's",
         [](const Layout& l) {
             l.dir("safe", 0755);
             return l.module("safe/m.so");
         },
         std::nullopt},
        {"a module in a sticky directory of root's that all may write, as /tmp",
         [](const Layout& l) {
             l.dir("sticky", 01777);
             return l.module("sticky/m.so");
         },
         std::nullopt},
        {"a link of the cluster's user, in its own directory, to a module in a directory of root's",
         [](const Layout& l) {
             l.dir("safe", 0755);
             l.dir("pg", 0755, true);
             return l.link("pg/link.so", l.module("safe/m.so"), true);
         },
         std::nullopt},
        {"a directory of the cluster's user",
         [](const Layout& l) {
             l.dir("pg", 0755, true);
             return l.module("pg/m.so");
         },
         std::pair{"pg", owned}},
        {"a directory of the cluster's user higher up",
         [](const Layout& l) {
             l.dir("pg", 0755, true);
             l.dir("pg/inner", 0755);
             return l.module("pg/inner/m.so");
         },
         std::pair{"pg", owned}},
        {"a module file of the cluster's user",
         [](const Layout& l) {
             l.dir("safe", 0755);
             return l.module("safe/m.so", 0755, true);
         },
         std::pair{"safe/m.so", owned}},
        {"a directory of root's that its group may write",
         [](const Layout& l) {
             l.dir("shared", 0775);
             return l.module("shared/m.so");
         },
         std::pair{"shared", writable}},
        {"a directory of root's that others may write",
         [](const Layout& l) {
             l.dir("shared", 0757);
             return l.module("shared/m.so");
         },
         std::pair{"shared", writable}},
        {"a sticky directory that all may write, of the cluster's user",
         [](const Layout& l) {
             l.dir("sticky", 01777, true);
             return l.module("sticky/m.so");
         },
         std::pair{"sticky", owned}},
        {"a module file of root's that its group may write",
         [](const Layout& l) {
             l.dir("safe", 0755);
             return l.module("safe/m.so", 0664);
         },
         std::pair{"safe/m.so", writable}},
        {"a link of root's in a directory of root's to a module in a directory that its group may write",
         [](const Layout& l) {
             l.dir("safe", 0755);
             l.dir("shared", 0775);
             return l.link("safe/link.so", l.module("shared/m.so"));
         },
         std::pair{"shared", writable}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Layout layout;
        const fs::path path = c.setup(layout);
        auto ctx = Cryptoki::create(path);
        ASSERT_FALSE(ctx.has_value());
        const Error& error = ctx.error();
        EXPECT_EQ(error.kind(), Error::Kind::Create);
        EXPECT_EQ(error.module(), path);
        const BindingError* cause = error.binding_error();
        EXPECT_TRUE(cause != nullptr && cause->kind() == BindingError::Kind::LibraryLoading);
        const std::string head = "Could not load cryptoki with module \"" + path.string() + "\": ";
        if (c.refusal) {
            EXPECT_EQ(error.message(), head + (layout.base() / c.refusal->first).string() + " " + c.refusal->second);
            EXPECT_FALSE(layout.module_ran());
        } else {
            // Loaded: its constructor ran, and it is no PKCS#11 module.
            EXPECT_TRUE(layout.module_ran());
            EXPECT_NE(error.message().find("C_GetFunctionList"), std::string::npos) << error.message();
        }
    }
}

// Only a regular file is opened by the loader: a FIFO would block it for
// ever. A bare file name that no library directory holds is not looked for
// anywhere else, also not in the current directory.
TEST(ModuleTrust, AnythingButARegularFileIsRefused) {
    REQUIRE_ROOT_AND_CLUSTER_USER();
    const Layout layout;
    const fs::path dir = layout.dir("safe", 0755);
    const fs::path fifo = dir / "fifo.so";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    struct Refusal {
        fs::path path;
        std::string text;
    };
    const std::vector<Refusal> refusals{
        {fifo, fifo.string() + " is not a regular file"},
        {dir, dir.string() + " is not a regular file"},
        {"kyv-no-such-module.so",
         "kyv-no-such-module.so is in none of the loader's library directories; give the module's absolute path"},
        {"", "the module path is empty"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.path);
        auto ctx = Cryptoki::create(r.path);
        ASSERT_FALSE(ctx.has_value());
        EXPECT_EQ(ctx.error().message(), "Could not load cryptoki with module \"" + r.path.string() + "\": " + r.text);
    }
}

// ------------------------------------------------------- bare file names

// The loader's configuration as ldconfig reads it: comments, includes of
// glob patterns (absolute, or from the including file's directory, nested,
// several on a line), hwcap lines, trailing slashes and line ends; a file
// that includes itself ends. LD_LIBRARY_PATH comes first, the built-in
// directories last, each directory once, and nothing that would be the
// current directory.
TEST(LibrarySearch, DirectoriesInTheLoadersOrder) {
    const testing_support::TempDir temp("kyv-cfg-ldconf-");
    const fs::path etc = temp / "etc";
    fs::create_directories(etc / "conf.d");
    fs::create_directories(etc / "more" / "sub");
    testing_support::write_file(etc / "ld.so.conf",
                                "# the loader's directories\n"
                                "include " +
                                    (etc / "conf.d").string() +
                                    "/*.conf\n"
                                    "/opt/first/   # a comment\n"
                                    "relative/dir\n"
                                    "hwcap 1 tls\n"
                                    "\t include\tmore/*.conf  extra.conf\n"
                                    "\n"
                                    "   /opt/first\n"
                                    "/opt/last\n");
    testing_support::write_file(etc / "conf.d" / "b.conf", "/opt/b\n");
    testing_support::write_file(etc / "conf.d" / "a.conf", "/opt/a\ninclude a.conf\n");
    testing_support::write_file(etc / "conf.d" / "not-included.txt", "/opt/not-included\n");
    testing_support::write_file(etc / "more" / "c.conf", "include sub/*.conf\n");
    testing_support::write_file(etc / "more" / "sub" / "d.conf", "/opt/d");
    testing_support::write_file(etc / "extra.conf", "/opt/extra\r\n");
    const LibrarySearch search{.config = etc / "ld.so.conf",
                               .library_path = ":/opt/lp1;relative:/opt/lp2/:",
                               .system_directories = {"/opt/system", "/opt/a"}};
    EXPECT_EQ(kyv_cfg::pkcs11::library_directories(search),
              (std::vector<fs::path>{"/opt/lp1", "/opt/lp2", "/opt/a", "/opt/b", "/opt/first", "/opt/d", "/opt/extra",
                                     "/opt/last", "/opt/system"}));

    // Without a configuration file, and without LD_LIBRARY_PATH.
    const LibrarySearch bare{.config = temp / "missing", .library_path = std::nullopt, .system_directories = {"/s"}};
    EXPECT_EQ(kyv_cfg::pkcs11::library_directories(bare), std::vector<fs::path>{"/s"});
}

// This system's search: the built-in directories hold the directory that
// the loader took the C library from (the multiarch one on Debian), and a
// root run takes no LD_LIBRARY_PATH.
TEST(LibrarySearch, TheSystemsBuiltInDirectoriesAndNoLibraryPathForRoot) {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr);
    link_map* map = nullptr;
    ASSERT_EQ(::dlinfo(libc, RTLD_DI_LINKMAP, static_cast<void*>(&map)), 0);
    const fs::path libc_dir = fs::path(map->l_name).parent_path();
    ::dlclose(libc);
    const LibrarySearch search = kyv_cfg::pkcs11::system_library_search();
    EXPECT_EQ(search.config, "/etc/ld.so.conf");
    EXPECT_NE(std::find(search.system_directories.begin(), search.system_directories.end(), libc_dir),
              search.system_directories.end())
        << libc_dir;
    ASSERT_GE(search.system_directories.size(), 2U);
    EXPECT_EQ(std::vector<fs::path>(search.system_directories.end() - 2, search.system_directories.end()),
              (std::vector<fs::path>{"/lib", "/usr/lib"}));
    if (::geteuid() == 0) {
        ::setenv("LD_LIBRARY_PATH", "/opt/kyv-test", 1);
        EXPECT_EQ(kyv_cfg::pkcs11::system_library_search().library_path, std::nullopt);
        ::unsetenv("LD_LIBRARY_PATH");
    }
}

// A bare file name is the first entry of that name (a directory aside) in the
// search's directories; a path with a slash, and an empty one, are left as
// given for the trust walk.
TEST(LibrarySearch, ModuleFileOfABareName) {
    const testing_support::TempDir temp("kyv-cfg-search-");
    for (const char* dir : {"lp", "one", "one/m.so", "two"}) {
        fs::create_directories(temp / dir);
    }
    for (const char* file : {"lp/lp.so", "one/other.so", "two/m.so", "two/other.so", "two/lp.so"}) {
        testing_support::write_file(temp / file, "");
    }
    testing_support::write_file(temp / "ld.so.conf", (temp / "one").string() + "\n");
    const LibrarySearch search{
        .config = temp / "ld.so.conf", .library_path = (temp / "lp").string(), .system_directories = {temp / "two"}};
    struct Lookup {
        fs::path name;
        fs::path found;
    };
    for (const Lookup& l : std::vector<Lookup>{{"lp.so", temp / "lp" / "lp.so"},
                                               {"other.so", temp / "one" / "other.so"},
                                               {"m.so", temp / "two" / "m.so"},
                                               {"./m.so", "./m.so"},
                                               {"two/m.so", "two/m.so"},
                                               {"", ""}}) {
        SCOPED_TRACE(l.name);
        auto found = kyv_cfg::pkcs11::module_file(l.name, search);
        ASSERT_TRUE(found.has_value()) << found.error().message();
        EXPECT_EQ(*found, l.found);
    }
    auto missing = kyv_cfg::pkcs11::module_file("missing.so", search);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), BindingError::Kind::LibraryLoading);
    EXPECT_EQ(missing.error().message(),
              "missing.so is in none of the loader's library directories; give the module's absolute path");
}

}  // namespace
