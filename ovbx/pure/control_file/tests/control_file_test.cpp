// The control-file reader against fixture files and a real cluster, and its
// catalogs and error texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ovbx/pure/control_file/control_file.hpp"
#include "phrasebook/fluent/bundle.hpp"
#include "phrasebook/fluent/parser.hpp"
#include "testing/pg_cluster.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace cf = ovbx::pure::control_file;
namespace ts = testing_support;
namespace fs = std::filesystem;

// A data directory whose global/pg_control has `size` bytes (a pattern, so
// that a reader of the wrong bytes would notice) with `state` at offset 16
// and `identifier` in the first 8 bytes.
fs::path make_data_dir(const ts::TempDir& dir, std::size_t size, std::int32_t state, const char* name = "data",
                       std::uint64_t identifier = 0x0706050403020100U) {
    // create_directories below succeeds even when the directory already exists, so the same name
    // can be reused across loop iterations.
    const fs::path data = dir / name;
    fs::create_directories(data / "global");
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Filler bytes cycle 0xA0..0xA6: byte 0 is 0xA0, byte 6 is 0xA6, byte 7 is 0xA0 again, so
        // no filler byte looks like a small state value.
        bytes[i] = static_cast<char>(0xA0U + (i % 7U));
    }
    // Below 20 bytes there is no room for the state word at 16..19, so such files hold only
    // filler; a size of 0 gives an empty file, and `state` and `identifier` are ignored.
    if (size >= 20) {
        for (std::size_t i = 0; i < 8; ++i) {
            // Little-endian: byte i holds bits 8i..8i+7, so the default identifier puts 0x00,
            // 0x01, ... 0x07 in bytes 0 to 7.
            bytes[i] = static_cast<char>((identifier >> (8U * i)) & 0xFFU);
        }
        // Converted to unsigned so the shifts are defined for negative states; -1 becomes the
        // bytes FF FF FF FF.
        const auto word = static_cast<std::uint32_t>(state);
        for (std::size_t i = 0; i < 4; ++i) {
            bytes[16 + i] = static_cast<char>((word >> (8U * i)) & 0xFFU);
        }
    }
    ts::write_file(data / "global" / "pg_control", bytes);
    return data;
}

// The environment is cleared except for LANG, so the probe's language comes only from `lang`.
ts::ProcessOptions probe_options(const std::string& lang) {
    ts::ProcessOptions o;
    o.clear_env = true;
    o.env = {{"LANG", lang}};
    o.timeout_seconds = 30;
    return o;
}

ts::ProcessResult probe(const std::vector<std::string>& args, const std::string& lang) {
    // CONTROL_FILE_PROBE is the probe program's path, supplied by the build.
    ts::ProcessResult r = ts::run_process(CONTROL_FILE_PROBE, args, probe_options(lang));
    // The probe returns 0 even when reading fails and prints the error instead. A nonzero code
    // means bad arguments (2) or an abnormal end, and stderr is shown.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
}

struct StateCase {
    std::int32_t raw;
    cf::DBState::Value expected;
};

// Each raw state word is written at offset 16 of an 8192-byte file and read back both as a DBState
// and through the normal-shutdown check.
TEST(ControlFile, ReadsEveryStateWord) {
    const std::vector<StateCase> cases = {
        {0, cf::DBState::Startup},
        {1, cf::DBState::Shutdowned},
        {2, cf::DBState::ShutdownedInRecovery},
        {3, cf::DBState::Shutdowning},
        {4, cf::DBState::InCrashRecovery},
        {5, cf::DBState::InArchiveRecovery},
        {6, cf::DBState::InProduction},
        {7, cf::DBState::Unknown},
        {8, cf::DBState::Unknown},
        {9, cf::DBState::Unknown},
        {1000, cf::DBState::Unknown},
        {-1, cf::DBState::Unknown},
        {INT32_MIN, cf::DBState::Unknown},
        {INT32_MAX, cf::DBState::Unknown},
        // Only the low byte equal to a state is not that state.
        {0x100 + 6, cf::DBState::Unknown},
    };
    ts::TempDir dir;
    for (const StateCase& c : cases) {
        const fs::path data = make_data_dir(dir, 8192, c.raw);
        const auto state = cf::database_state(data);
        // Unknown words still read successfully; only the file itself can make the call fail.
        ASSERT_TRUE(state) << c.raw << ": " << state.error().debug();
        EXPECT_EQ(state->value(), c.expected) << c.raw;
        const auto normal = cf::is_database_normal_shutdown(data);
        ASSERT_TRUE(normal);
        // Only the word 1 (Shutdowned) counts as a normal shutdown; every other value, including
        // unknown ones, does not.
        EXPECT_EQ(*normal, c.raw == 1) << c.raw;
    }
}

TEST(DBState, Predicates) {
    // The range -1..9 covers every known word plus unknown neighbours on both sides.
    for (std::int32_t raw = -1; raw <= 9; ++raw) {
        const cf::DBState s = cf::DBState::from_raw(raw);
        EXPECT_EQ(s.is_normal_shutdown(), raw == 1) << raw;
        // is_shutdown accepts both shut-down states, 1 and 2, while is_normal_shutdown accepts
        // only 1.
        EXPECT_EQ(s.is_shutdown(), raw == 1 || raw == 2) << raw;
        EXPECT_EQ(s.is_active(), raw == 6) << raw;
    }
    EXPECT_EQ(cf::DBState(cf::DBState::Unknown).name(), "Unknown");
    EXPECT_EQ(cf::DBState(cf::DBState::InProduction).message_id(), "control_file__in_production");
}

// 8192 bytes is the smallest file accepted; larger files are read, and anything shorter is
// WrongControlFile.
TEST(ControlFile, SizeLimits) {
    ts::TempDir dir;
    {
        const fs::path data = make_data_dir(dir, 8192, 6, "exact");
        EXPECT_EQ(cf::database_state(data).value(), cf::DBState::InProduction);
    }
    {
        // 3 * 8192 + 5 = 24581 bytes; the extra bytes beyond the first 8192 do not make the file
        // wrong.
        const fs::path data = make_data_dir(dir, 3 * 8192 + 5, 1, "larger");
        EXPECT_EQ(cf::database_state(data).value(), cf::DBState::Shutdowned);
    }
    {
        // One byte short of 8192, with a valid state word, is still rejected.
        const fs::path data = make_data_dir(dir, 8191, 1, "short");
        const auto state = cf::database_state(data);
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().kind(), cf::Error::Kind::WrongControlFile);
        EXPECT_EQ(state.error().path(), data / "global" / "pg_control");
        // WrongControlFile comes from the file's content, not from an OS call, so it carries no
        // source error.
        EXPECT_EQ(state.error().source(), nullptr);
        EXPECT_EQ(state.error().description(), "Error :: WrongControlFile");
        // The debug form quotes the path and, with no source, shows no source field.
        EXPECT_EQ(state.error().debug(),
                  "WrongControlFile { path: \"" + (data / "global" / "pg_control").string() + "\" }");
    }
    {
        // An empty file gets the same kind as a short one, not a read error.
        const fs::path data = make_data_dir(dir, 0, 0, "empty");
        const auto state = cf::database_state(data);
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().kind(), cf::Error::Kind::WrongControlFile);
        EXPECT_EQ(state.error().source(), nullptr);
    }
}

TEST(ControlFile, ReadsTheSystemIdentifier) {
    ts::TempDir dir;
    // 0 and UINT64_MAX check that all 64 bits are read; 0xFEDCBA9876543210 makes any byte-order
    // mix-up show.
    for (const std::uint64_t identifier : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{7449216034787461497U},
                                           std::uint64_t{0xFEDCBA9876543210U}, UINT64_MAX}) {
        const fs::path data = make_data_dir(dir, 8192, 1, "data", identifier);
        const auto file = cf::ControlFile::open(data);
        ASSERT_TRUE(file) << file.error().debug();
        EXPECT_EQ(file->system_identifier(), identifier);
        // Every file here holds the state word 1.
        EXPECT_EQ(file->db_state(), cf::DBState::Shutdowned);
        EXPECT_EQ(file->path(), data / "global" / "pg_control");
    }
}

// What was read stays what it was when the file changes afterwards: it is
// read, not mapped (a mapping of a shrunk file ends the process with SIGBUS).
TEST(ControlFile, AFileShrunkAfterItWasOpenedKeepsWhatWasRead) {
    ts::TempDir dir;
    const fs::path data = make_data_dir(dir, 8192, 6, "data", 42);
    const auto file = cf::ControlFile::open(data);
    ASSERT_TRUE(file);
    // The file is emptied after open; the opened object must keep its values, while a fresh read
    // finds the file too short.
    ASSERT_EQ(::truncate((data / "global" / "pg_control").c_str(), 0), 0);
    EXPECT_EQ(file->db_state(), cf::DBState::InProduction);
    EXPECT_EQ(file->system_identifier(), 42U);
    EXPECT_EQ(cf::database_state(data).error().kind(), cf::Error::Kind::WrongControlFile);
}

// The directory opened at the start of a run is the one read, whatever its
// path leads to later.
TEST(ControlFile, ReadsBeneathTheOpenDataDirectory) {
    ts::TempDir dir;
    const fs::path data = make_data_dir(dir, 8192, 6, "data", 1);
    // The directory is opened first; it is then renamed and a new "data" with identifier 2 and
    // state 1 is made at its old path.
    auto opened = support::Dir::open(data);
    ASSERT_TRUE(opened);
    fs::rename(data, dir / "moved");
    make_data_dir(dir, 8192, 1, "data", 2);
    const auto file = cf::ControlFile::open(*opened);
    ASSERT_TRUE(file);
    // Identifier 1 and InProduction are the moved directory's values, so the read went through the
    // open directory, not the path.
    EXPECT_EQ(file->system_identifier(), 1U);
    EXPECT_EQ(file->db_state(), cf::DBState::InProduction);
    // Named by the path the directory was opened by.
    EXPECT_EQ(file->path(), data / "global" / "pg_control");
    EXPECT_EQ(cf::database_state(*opened).value(), cf::DBState::InProduction);
    EXPECT_FALSE(cf::is_database_normal_shutdown(*opened).value());
    // A read by path sees the new directory, with state 1.
    EXPECT_EQ(cf::database_state(data).value(), cf::DBState::Shutdowned);
}

// Nothing but the regular file itself is read: no link is followed (not even
// to a sound control file), and a FIFO or a device is neither waited on nor
// opened as such. Each run is bounded, so that a reader that waits on the
// FIFO fails instead of holding the suite.
TEST(ControlFile, RefusesWhatIsNotARegularFile) {
    struct Case {
        const char* name;
        // Makes the plant in the data directory `data`; false: not possible here.
        std::function<bool(const fs::path& data)> plant;
        // The message's cause after "Could not read control file from <file>: ".
        std::function<std::string(const fs::path& data)> cause;
    };
    // Shared path helper for both plants and expected causes.
    const auto control = [](const fs::path& data) { return data / "global" / "pg_control"; };
    // control is captured by reference, which holds because every closure runs within this test.
    const auto link_to = [&](const std::string& target) {
        // target is captured by value, since the argument string ends when link_to returns.
        return [&control, target](const fs::path& data) {
            fs::create_directories(data / "global");
            fs::create_symlink(target, control(data));
            return true;
        };
    };
    const auto is_link = [&](const fs::path& data) {
        return control(data).string() + " is a symbolic link, which is not followed";
    };
    const std::vector<Case> cases{
        {"a link to /dev/null", link_to("/dev/null"), is_link},
        {"a link to /dev/ptmx", link_to("/dev/ptmx"), is_link},
        {"a link to a sound control file", link_to("../../sound/global/pg_control"), is_link},
        {"a FIFO",
         [&](const fs::path& data) {
             fs::create_directories(data / "global");
             // EXPECT rather than ASSERT, so a failed mkfifo is reported while the lambda can
             // still return.
             EXPECT_EQ(::mkfifo(control(data).c_str(), 0600), 0);
             return true;
         },
         [&](const fs::path& data) { return control(data).string() + " is a FIFO, not a regular file"; }},
        {"a character device",
         [&](const fs::path& data) {
             fs::create_directories(data / "global");
             // The numbers of /dev/null; only root (with the right to make
             // devices) may make it.
             return ::mknod(control(data).c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
         },
         [&](const fs::path& data) { return control(data).string() + " is a character device, not a regular file"; }},
        {"a link at global",
         [&](const fs::path& data) {
             fs::create_directories(data);
             // Here the directory global itself is the link; the expected cause names data/global,
             // not the file.
             fs::create_directory_symlink("../sound/global", data / "global");
             return true;
         },
         [](const fs::path& data) {
             return (data / "global").string() + " is a symbolic link, which is not followed";
         }},
    };
    ts::TempDir dir;
    // Target of the links to a sound file: state 1 and size 8192.
    make_data_dir(dir, 8192, 1, "sound");
    ts::ProcessOptions bounded = probe_options("en_US.UTF-8");
    // Shorter than the usual 30 s, so a reader blocked on the FIFO is cut off quickly.
    bounded.timeout_seconds = 10;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, case0, case1 and so on, so plants never collide.
        const fs::path data = dir / ("case" + std::to_string(n++));
        if (!c.plant(data)) {
            std::cout << "[ SKIPPED  ] " << c.name << " cannot be made here\n";
            continue;
        }
        // Run in a child process, so a blocking open or read is ended by the timeout instead of
        // hanging the suite.
        const auto r = ts::run_process(CONTROL_FILE_PROBE, {data.string()}, bounded);
        ASSERT_FALSE(r.timed_out) << "the reader waited";
        // All refusals are reported as ReadControlFileData, with the cause appended after the
        // file's path.
        EXPECT_EQ(r.out, "setup: ok\nerror: Error :: ReadControlFileData\nmessage: Could not read control file from " +
                             control(data).string() + ": " + c.cause(data) + "\n");
    }
}

// The file is opened for reading only: closing it reports no write to a
// watcher, while a writer would.
TEST(ControlFile, OpensTheFileForReadingOnly) {
    ts::TempDir dir;
    const fs::path data = make_data_dir(dir, 8192, 1);
    // Non-blocking, so the read loop below ends once the queued events are drained instead of
    // waiting.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Both close kinds are watched, so a close after writing would show as IN_CLOSE_WRITE.
    ASSERT_GE(::inotify_add_watch(watch, (data / "global" / "pg_control").c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE),
              0);
    // The reader opens and closes the file within this call, so its events are already queued.
    ASSERT_TRUE(cf::database_state(data));
    std::vector<std::uint32_t> events;
    alignas(inotify_event) char buffer[4096];
    // read returns -1 (EAGAIN) once the queue is empty, which ends the loop.
    for (ssize_t n = 0; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            events.push_back(event->mask);
            // Each record is a header plus `len` name bytes; for a watch on a file itself len is
            // 0.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    // Exactly one close, without write; an open for writing or a second open would change this
    // list.
    EXPECT_EQ(events, std::vector<std::uint32_t>{IN_CLOSE_NOWRITE});
}

// The debug forms and descriptions of every member; a path that is not
// UTF-8 is shown with U+FFFD, quoted.
TEST(ControlFile, ErrorForms) {
    // The byte 0xFF cannot start a UTF-8 sequence, so the debug forms below show the replacement
    // character's bytes EF BF BD in its place.
    const fs::path path("/data/\xff/global/pg_control");
    struct Case {
        cf::Error error;
        std::string debug;
        std::string description;
    };
    const Case cases[] = {
        {cf::Error::read_control_file_data(path, support::IoError(ENOENT)),
         "ReadControlFileData { path: \"/data/\xEF\xBF\xBD/global/pg_control\", source: Os { code: 2, message: \"No "
         "such file or directory\" } }",
         "Error :: ReadControlFileData"},
        {cf::Error::wrong_control_file(path), "WrongControlFile { path: \"/data/\xEF\xBF\xBD/global/pg_control\" }",
         "Error :: WrongControlFile"},
        {cf::Error::cannot_map_file(path, support::IoError(EINVAL)),
         "CannotMapFile { path: \"/data/\xEF\xBF\xBD/global/pg_control\", source: Os { code: 22, message: \"Invalid "
         "argument\" } }",
         "Error :: CannotMapFile"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_EQ(c.error.path(), path);
        // Only WrongControlFile lacks an OS error.
        EXPECT_EQ(c.error.source() != nullptr, c.error.kind() != cf::Error::Kind::WrongControlFile);
        // source and io_error return the same object.
        EXPECT_EQ(c.error.source(), c.error.io_error());
    }
}

TEST(ControlFile, MissingDataDirectory) {
    ts::TempDir dir;
    // The data directory itself is absent; the reported path still has global/pg_control appended.
    const auto state = cf::database_state(dir / "absent");
    ASSERT_FALSE(state);
    const cf::Error& e = state.error();
    EXPECT_EQ(e.kind(), cf::Error::Kind::ReadControlFileData);
    EXPECT_EQ(e.path(), dir / "absent" / "global" / "pg_control");
    ASSERT_NE(e.io_error(), nullptr);
    // ENOENT comes from the failing OS call.
    EXPECT_EQ(e.io_error()->code(), ENOENT);
    ASSERT_EQ(e.source(), e.io_error());
    // The OS text is part of the message and is the cause's message.
    const std::string os_text = e.source()->message();
    EXPECT_EQ(os_text, std::strerror(ENOENT));
    // The message ends with ": " followed by the OS text; the substring starts two characters
    // before that text.
    EXPECT_EQ(e.message().substr(e.message().size() - os_text.size() - 2), ": " + os_text);
    EXPECT_EQ(e.description(), "Error :: ReadControlFileData");
}

TEST(ControlFile, ADirectoryInPlaceOfTheFileIsNotRead) {
    ts::TempDir dir;
    // A directory named pg_control opens far enough to fail with EISDIR, reported as a read error.
    fs::create_directories(dir / "data" / "global" / "pg_control");
    const auto state = cf::database_state(dir / "data");
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().kind(), cf::Error::Kind::ReadControlFileData);
    EXPECT_EQ(state.error().io_error()->code(), EISDIR);
}

TEST(ControlFile, LeavesTheFileUntouched) {
    ts::TempDir dir;
    const fs::path data = make_data_dir(dir, 8192, 6);
    const fs::path file = data / "global" / "pg_control";
    // An old time, so that any write would show.
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    // Both access and modification time are set to the old time.
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
    const std::string before = ts::read_file(file);
    // Repeated calls of both entry points, so any write would change the time or the bytes.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(cf::database_state(data));
        ASSERT_TRUE(cf::is_database_normal_shutdown(data));
    }
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Modification time unchanged to the nanosecond, so no write occurred.
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(ts::read_file(file), before);
}

TEST(ControlFile, NeedsWritePermission) {
    ts::TempDir dir;
    const fs::path data = make_data_dir(dir, 8192, 1);
    const fs::path file = data / "global" / "pg_control";
    // Read-only for everyone; reading must now fail with EACCES for a non-root user.
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    const std::string expected = "error: Error :: ReadControlFileData\nmessage: Could not read control file from " +
                                 file.string() + ": " + std::strerror(EACCES) + "\n";
    // A non-root user gets the error both in-process and from the probe.
    if (geteuid() != 0) {
        const auto state = cf::database_state(data);
        ASSERT_FALSE(state);
        EXPECT_EQ(state.error().kind(), cf::Error::Kind::ReadControlFileData);
        EXPECT_EQ(state.error().io_error()->code(), EACCES);
        EXPECT_EQ(probe({data.string()}, "en_US.UTF-8").out, "setup: ok\n" + expected);
        return;
    }
    // Root may write any file, so root reads it.
    EXPECT_EQ(cf::database_state(data).value(), cf::DBState::Shutdowned);
    // Run the reader as an ordinary user.
    if (access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "running as root without setpriv";
    }
    // Every directory on the way gets all permissions, so uid 65534 can reach the file.
    fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(data, fs::perms::all, fs::perm_options::add);
    fs::permissions(data / "global", fs::perms::all, fs::perm_options::add);
    const auto r =
        ts::run_process("/usr/bin/setpriv",
                        {"--reuid=65534", "--regid=65534", "--clear-groups", "--", CONTROL_FILE_PROBE, data.string()},
                        probe_options("en_US.UTF-8"));
    // The build tree may not be open to other users.
    if (r.exit_code != 0) {
        GTEST_SKIP() << "the probe cannot run as nobody: " << r.err;
    }
    EXPECT_EQ(r.out, "setup: ok\n" + expected);
}

TEST(ControlFile, ErrorTextsInEnglishAndRussian) {
    ts::TempDir dir;
    // Three failing inputs: a file one byte short, an empty file and a missing directory.
    const fs::path short_dir = make_data_dir(dir, 8191, 1, "short");
    const fs::path empty_dir = make_data_dir(dir, 0, 1, "empty");
    const fs::path missing = dir / "missing";
    const auto file = [](const fs::path& d) { return (d / "global" / "pg_control").string(); };
    // The OS text is the same in both languages here, since it comes from strerror in this
    // process.
    const std::string enoent = std::strerror(ENOENT);

    struct Case {
        fs::path data;
        std::string en;
        std::string ru;
    };
    const std::vector<Case> cases = {
        {short_dir, "Wrong Control File: " + file(short_dir),
         "\xD0\x9D\xD0\xB5\xD0\xB2\xD0\xB5\xD1\x80\xD0\xBD\xD1\x8B\xD0\xB9 \xD1\x83\xD0\xBF\xD1\x80\xD0\xB0\xD0\xB2\xD0\xBB"
         "\xD1\x8F\xD1\x8E\xD1\x89\xD0\xB8\xD0\xB9 \xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB: " +
             file(short_dir)},
        {empty_dir, "Wrong Control File: " + file(empty_dir),
         "\xD0\x9D\xD0\xB5\xD0\xB2\xD0\xB5\xD1\x80\xD0\xBD\xD1\x8B\xD0\xB9 \xD1\x83\xD0\xBF\xD1\x80\xD0\xB0\xD0\xB2\xD0\xBB"
         "\xD1\x8F\xD1\x8E\xD1\x89\xD0\xB8\xD0\xB9 \xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB: " +
             file(empty_dir)},
        {missing, "Could not read control file from " + file(missing) + ": " + enoent,
         "\xD0\x9D\xD0\xB5\xD0\xB2\xD0\xBE\xD0\xB7\xD0\xBC\xD0\xBE\xD0\xB6\xD0\xBD\xD0\xBE \xD0\xBF\xD1\x80\xD0\xBE\xD1\x87"
         "\xD0\xB5\xD1\x81\xD1\x82\xD1\x8C \xD1\x83\xD0\xBF\xD1\x80\xD0\xB0\xD0\xB2\xD0\xBB\xD1\x8F\xD1\x8E\xD1\x89\xD0\xB8"
         "\xD0\xB9 \xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB \xD0\xBF\xD0\xBE \xD0\xBF\xD1\x83\xD1\x82\xD0\xB8 " +
             file(missing) + ": " + enoent},
    };
    for (const Case& c : cases) {
        // Only the part from "message: " is compared, which skips the setup line and the error
        // line.
        const std::string en = probe({c.data.string()}, "en_US.UTF-8").out;
        EXPECT_EQ(en.substr(en.find("message: ")), "message: " + c.en + "\n");
        const std::string ru = probe({c.data.string()}, "ru_RU.UTF-8").out;
        EXPECT_EQ(ru.substr(ru.find("message: ")), "message: " + c.ru + "\n");
    }
}

TEST(ControlFile, PathsThatAreNotUtf8AreShownLossily) {
    ts::TempDir dir;
    // 100 bytes is below 8192, so the result is WrongControlFile whatever the state word.
    const fs::path data = make_data_dir(dir, 100, 1, "bad\xFFname");
    const auto r = probe({data.string()}, "en_US.UTF-8");
    EXPECT_EQ(r.out, "setup: ok\nerror: Error :: WrongControlFile\nmessage: Wrong Control File: " +
                         dir.path().string() + "/bad\xEF\xBF\xBDname/global/pg_control\n");
}

TEST(ControlFile, WithoutCatalogsTheTextIsTheFallback) {
    ts::TempDir dir;
    const fs::path data = make_data_dir(dir, 8191, 1);
    const auto r = probe({"--no-catalogs", data.string()}, "en_US.UTF-8");
    // Without registered catalogs the message falls back to the message id in braces, after an
    // empty prefix.
    EXPECT_EQ(r.out, "error: Error :: WrongControlFile\nmessage: : {control_file__wrong_control_file}\n");
}

TEST(SetupPhrasebook, ASecondCallAfterSuccessRegistersNothing) {
    ts::TempDir dir;
    const fs::path data = make_data_dir(dir, 8192, 6);
    // The second call returns ok and adds nothing, so no override errors appear.
    EXPECT_EQ(probe({"--setup-twice", data.string()}, "ru_RU.UTF-8").out,
              "setup: ok\nsetup: ok\nstate: InProduction\n");
}

TEST(SetupPhrasebook, AFailedRegistrationIsRunAgainByTheNextCall) {
    ts::TempDir dir;
    const fs::path data = make_data_dir(dir, 8191, 1);
    // --conflict registers control_file__map_file_err in English before the reader's catalogs.
    const auto r = probe({"--conflict", "--setup-twice", data.string()}, "en_US.UTF-8");
    // The first run adds every English message but the taken one and stops
    // before Russian; the second run finds all of them there.
    std::string second = "setup: ";
    // The second call's expected description joins one "Overriding error message, <id>" per
    // English id, in this order, with no separator.
    for (const char* id :
         {"control_file__write_file_err", "control_file__read_control_file_err", "control_file__wrong_control_file",
          "control_file__map_file_err", "control_file__on_startup", "control_file__shutdowned",
          "control_file__shutdowned_in_recovery", "control_file__shutdowning", "control_file__in_crash_recovery",
          "control_file__in_archive_recovery", "control_file__in_production", "control_file__unknown_db_state"}) {
        second += std::string("Overriding error message, ") + id;
    }
    // The first call's error names only the taken id.
    EXPECT_EQ(r.out, "setup: Overriding error message, control_file__map_file_err\n" + second +
                         "\nerror: Error :: WrongControlFile\nmessage: Wrong Control File: " +
                         (data / "global" / "pg_control").string() + "\n");
}

TEST(SetupPhrasebook, ConcurrentCallersAllSucceed) {
    std::vector<std::thread> threads;
    // int elements rather than vector<bool>, so each thread writes its own element without sharing
    // bits with the others.
    std::vector<int> ok(8, 0);
    for (std::size_t i = 0; i < ok.size(); ++i) {
        threads.emplace_back([&ok, i] { ok[i] = cf::locale::setup_phrasebook() ? 1 : 0; });
    }
    for (auto& t : threads) {
        t.join();
    }
    // All eight racing first calls succeed.
    EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 8);
    // A later call after registration also succeeds.
    EXPECT_TRUE(cf::locale::setup_phrasebook());
}

TEST(Catalogs, HaveTheShippedShape) {
    // Exact byte sizes of both catalogs; any edit to a catalog text must update these numbers.
    EXPECT_EQ(cf::locale::kEnglishCatalog.size(), 660U);
    EXPECT_EQ(cf::locale::kRussianCatalog.size(), 925U);
    for (const std::string_view ftl : {cf::locale::kEnglishCatalog, cf::locale::kRussianCatalog}) {
        auto parsed = phrasebook::fluent::parse(ftl);
        EXPECT_TRUE(parsed.errors.empty());
        // The bundle's language is "en" even for the Russian catalog; only parsing, presence and
        // formatting are checked here.
        phrasebook::fluent::FluentBundle bundle(*phrasebook::fluent::LanguageIdentifier::parse("en"));
        EXPECT_TRUE(bundle.add_resource(std::move(parsed.resource)).empty());
        for (int raw = 0; raw <= 8; ++raw) {
            // 7 and 8 both map to Unknown, so 8 alone covers the unknown message id.
            if (raw == 7) {
                continue;
            }
            EXPECT_TRUE(bundle.has_message(cf::DBState::from_raw(raw).message_id())) << raw;
        }
        for (const char* id : {"control_file__write_file_err", "control_file__read_control_file_err",
                               "control_file__wrong_control_file", "control_file__map_file_err"}) {
            const auto* m = bundle.get_message(id);
            ASSERT_NE(m, nullptr) << id;
            std::vector<phrasebook::fluent::ResolverError> errors;
            // Each error message must place the path argument in its text; "/P" is looked for in
            // the result.
            const phrasebook::fluent::FluentArgs args{{"path", "/P"}};
            const std::string text = bundle.format_pattern(*m->value, &args, errors);
            EXPECT_NE(text.find("/P"), std::string::npos) << id;
            EXPECT_TRUE(errors.empty()) << id;
        }
        // Both catalogs end with a newline.
        EXPECT_EQ(ftl.back(), '\n');
    }
}

TEST(ControlFile, RealClusterStates) {
    // Needs the PostgreSQL server programs; otherwise the test is skipped.
    if (!ts::PgCluster::available()) {
        GTEST_SKIP() << "PostgreSQL server programs not installed";
    }
    ts::PgCluster cluster;
    // initdb leaves a cleanly shut down cluster.
    EXPECT_EQ(cf::database_state(cluster.data_dir()).value(), cf::DBState::Shutdowned);
    EXPECT_TRUE(cf::is_database_normal_shutdown(cluster.data_dir()).value());

    // A running server's control file says InProduction.
    cluster.start();
    const auto running = cf::database_state(cluster.data_dir());
    ASSERT_TRUE(running) << running.error().debug();
    EXPECT_EQ(running->value(), cf::DBState::InProduction);
    EXPECT_TRUE(running->is_active());
    EXPECT_FALSE(running->is_shutdown());
    EXPECT_FALSE(cf::is_database_normal_shutdown(cluster.data_dir()).value());
    // The server's own reading of the identifier, shown as a signed bigint.
    const auto identifier = static_cast<std::uint64_t>(
        std::stoll(cluster.psql("select system_identifier from pg_catalog.pg_control_system()")));
    EXPECT_NE(identifier, 0U);
    EXPECT_EQ(cf::ControlFile::open(cluster.data_dir()).value().system_identifier(), identifier);

    // After a clean stop the state is a normal shutdown again.
    cluster.stop();
    const auto stopped = cf::database_state(cluster.data_dir());
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->is_normal_shutdown());
    EXPECT_TRUE(stopped->is_shutdown());
}

}  // namespace
