// kyv_recrypt: records the encrypted objects of a running cluster (add) and
// re-encrypts the shut-down cluster from the current to the new master key
// (recrypt). Everything runs in order on the main thread.
#include "program.hpp"
#include "support/harden.hpp"

int main(int argc, char** argv) {
    support::harden_process();
    return kyv_recrypt::run_program(argc, argv);
}
