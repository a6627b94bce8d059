#include "manager.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "ovbx/pure/control_file/locale.hpp"
#include "support/lock.hpp"

namespace kyv_mgr {
namespace {

// The process's current directory, when no data directory was named.
support::Result<std::filesystem::path, support::IoError> current_directory() {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) {
        return support::unexpected(support::IoError::last());
    }
    return std::filesystem::path(cwd.get());
}

int report(const Error& error) {
    (void)write_err(error_chain_text(error));
    return 1;
}

int report(const RunError& error) {
    if (const auto* stop = std::get_if<MissingTokenOption>(&error)) {
        (void)write_err(stop->message + "\n");
        return 1;
    }
    return report(std::get<Error>(error));
}

template <class E>
int status_of(const support::Result<void, E>& outcome) {
    return outcome ? 0 : report(outcome.error());
}

// One writer at a time on a data directory, and no reader beside a writer:
// the lock is the kernel's, on the data directory itself, so it goes with the
// process however that ends. A second run stops at once.
support::Result<support::DirLock, Error> hold_data_dir(const support::Dir& data_dir, support::LockMode mode) {
    return support::lock_data_dir(data_dir, mode).transform_error([](support::DataDirLockError e) {
        if (e.cause) {
            return Error::lock_data_dir(std::move(e.data_dir), *std::move(e.cause));
        }
        return Error::data_dir_busy(std::move(e.data_dir));
    });
}

int dispatch(ManagerOptions options, const std::filesystem::path& data_dir_path) {
    const bool new_group = options.is_key_group_new;
    const bool read_only = std::holds_alternative<VerifyOptions>(options.command);
    // Opened once: the run works beneath this open directory, the one it
    // locks, wherever its path leads meanwhile. Its parents may belong to
    // its owner (as /var/lib/postgresql/15 does): a link on the way is
    // followed only when root or the owner of where it leads made it.
    auto opened = support::Dir::open(data_dir_path, support::Links::FollowSafe);
    if (!opened) {
        return report(Error::lock_data_dir(data_dir_path, std::move(opened).error()));
    }
    const DataDir data_dir = std::make_shared<const support::Dir>(std::move(opened).value());
    // Held until the run has ended, its result line included.
    auto lock = hold_data_dir(*data_dir, read_only ? support::LockMode::Shared : support::LockMode::Exclusive);
    if (!lock) {
        return report(lock.error());
    }
    return std::visit(
        [&](auto&& command) -> int {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, UseNewOptions>) {
                return status_of(std::forward<decltype(command)>(command).run(data_dir));
            } else {
                return status_of(std::forward<decltype(command)>(command).run(data_dir, new_group));
            }
        },
        std::move(options.command));
}

int run_checked(int argc, const char* const* argv) {
    // The control-file reader's messages must be available before anything
    // can fail with one, so this comes first, also before --help.
    if (auto catalogs = ovbx::pure::control_file::locale::setup_phrasebook(); !catalogs) {
        return report(Error::init_phrasebook(std::move(catalogs).error()));
    }

    auto parsed = parse_command_line(argc, argv);
    if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
        (void)write_out(exit->out);
        (void)write_err(exit->err);
        return exit->status;
    }
    ManagerOptions options = std::get<ManagerOptions>(std::move(parsed));

    std::filesystem::path data_dir;
    if (options.data_dir) {
        data_dir = *options.data_dir;
    } else {
        auto cwd = current_directory();
        if (!cwd) {
            return report(Error::io(std::move(cwd).error()));
        }
        data_dir = std::move(cwd).value();
    }
    return dispatch(std::move(options), data_dir);
}

}  // namespace

int run_manager(int argc, const char* const* argv) {
    try {
        return run_checked(argc, argv);
    } catch (const std::exception& e) {
        // Nothing above throws on ordinary input; memory exhaustion and the
        // like still end with a message and status 1 rather than an abort.
        (void)write_err(std::string("kyv_mgr: ") + e.what() + "\n");
        return 1;
    }
}

}  // namespace kyv_mgr
