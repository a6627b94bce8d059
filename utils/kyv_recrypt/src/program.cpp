#include "program.hpp"

#include <cstdio>
#include <exception>
#include <variant>

#include "catalogs.hpp"
#include "command_line.hpp"
#include "error_util.hpp"
#include "logger.hpp"
#include "ovbx/pure/control_file/locale.hpp"

namespace kyv_recrypt {
namespace {

void write_to(std::FILE* stream, const std::string& text) {
    // Best effort: the exit status tells the outcome whatever is lost here.
    static_cast<void>(std::fwrite(text.data(), 1, text.size(), stream));
    static_cast<void>(std::fflush(stream));
}

// A failure: in the log once there is one, else on standard error.
int report(const Error& error) {
    if (log::enabled(log::Level::Error)) {
        log::error(error.message());
    } else {
        write_to(stderr, "Error: " + error.message() + "\n");
    }
    return 1;
}

int run_checked(int argc, const char* const* argv) {
    if (auto r = catalogs::register_catalogs(); !r) {
        return report(Error::init_phrasebook(std::move(r).error()));
    }
    if (auto r = ovbx::pure::control_file::locale::setup_phrasebook(); !r) {
        return report(Error::init_phrasebook(std::move(r).error()));
    }

    auto parsed = parse_command_line(argc, argv);
    if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
        write_to(stdout, exit->out);
        write_to(stderr, exit->err);
        return exit->status;
    }
    const Opt& opt = std::get<Opt>(parsed);
    log::install(opt.verbose ? log::Level::Debug : log::Level::Info);

    if (const auto* add = std::get_if<AddOptions>(&opt.command)) {
        if (auto r = add->run(opt.data_dir); !r) {
            return report(Error::add(std::move(r).error()));
        }
        return 0;
    }
    if (auto r = std::get<RecryptOptions>(opt.command).run(opt.data_dir); !r) {
        return report(Error::recrypt(std::move(r).error()));
    }
    return 0;
}

}  // namespace

const Error::Members Error::kMembers = {
    {.name = "InitPhrasebook", .text = "Unable to initialize phrasebook", .form = support::DebugForm::Tuple},
    {.name = "Add", .message = detail::catalog_message<"add_database">, .form = support::DebugForm::Tuple},
    {.name = "Recrypt", .message = detail::catalog_message<"recrypt_database">, .form = support::DebugForm::Tuple},
};

int run_program(int argc, const char* const* argv) {
    try {
        return run_checked(argc, argv);
    } catch (const std::exception& e) {
        // Nothing above throws on ordinary input; memory exhaustion and the
        // like still end with a message and status 1 rather than an abort.
        write_to(stderr, std::string("Error: ") + e.what() + "\n");
        return 1;
    }
}

}  // namespace kyv_recrypt
