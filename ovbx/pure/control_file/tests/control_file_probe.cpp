// A small program for tests of the control-file reader in a process of its
// own (language, privileges and catalog registration are per process).
//
//   control_file_probe [--no-catalogs] [--conflict] [--setup-twice] DATA_DIR
//
// Prints "setup: ok" or "setup: <error>" for each catalog registration, then
// "state: <member>" or "error: <description>" and "message: <text>".
#include <iostream>
#include <string>

#include "ovbx/pure/control_file/control_file.hpp"
#include "phrasebook/phrasebook.hpp"

namespace cf = ovbx::pure::control_file;

namespace {

void setup() {
    const auto r = cf::locale::setup_phrasebook();
    std::cout << "setup: " << (r ? std::string("ok") : r.error().message()) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    bool catalogs = true;
    bool conflict = false;
    bool twice = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-catalogs") {
            catalogs = false;
        } else if (arg == "--conflict") {
            conflict = true;
        } else if (arg == "--setup-twice") {
            twice = true;
        } else {
            break;
        }
    }
    if (i + 1 != argc) {
        std::cerr << "usage: control_file_probe [--no-catalogs] [--conflict] [--setup-twice] DATA_DIR\n";
        return 2;
    }
    if (conflict) {
        // Someone registered one of the reader's ids first.
        (void)phrasebook::Phrasebook::add_resource("en", "control_file__map_file_err = taken\n");
    }
    if (catalogs) {
        setup();
    }
    if (catalogs && twice) {
        setup();
    }

    const auto state = cf::database_state(argv[i]);
    if (state) {
        std::cout << "state: " << state->name() << "\n";
    } else {
        std::cout << "error: " << state.error().description() << "\n";
        std::cout << "message: " << state.error().message() << "\n";
    }
    return 0;
}
