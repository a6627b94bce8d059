// kyv_pinpad: asks the operator for token PINs on behalf of kyv_mgr and
// kyv_recrypt, over the socket /tmp/.s.kyv_pinpad.sock, until Ctrl+C.

#include <csignal>
#include <cstdio>

#include <CLI/CLI.hpp>

#include "server.hpp"
#include "support/harden.hpp"

// NOLINTNEXTLINE(bugprone-exception-escape): only std::bad_alloc gets here; out of memory, the pad ends
int main(int argc, char** argv) {
    support::harden_process();
    // A client or terminal that has gone away is an error of that write, not
    // the end of the program.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));

    auto watch = kyv_pinpad::pad::SignalWatch::create();
    if (!watch) {
        static_cast<void>(
            std::fprintf(stderr, "Failed building the Runtime: signalfd: %s\n", watch.error().message().c_str()));
        return 1;
    }

    CLI::App app{"kyv-pinpad 1.5.1\nUtility for token pin input", "kyv-pinpad"};
    app.set_help_flag("-h,--help", "Prints help information");
    app.set_version_flag("-V,--version", "kyv-pinpad 1.5.1", "Prints version information");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& failure) {
        return app.exit(failure) == 0 ? 0 : 1;
    }

    const kyv_pinpad::pad::Error failure = kyv_pinpad::pad::do_main(*watch);
    static_cast<void>(std::fprintf(stderr, "kyv_pinpad error: %s\n", failure.message().c_str()));
    return 1;
}
