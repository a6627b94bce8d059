/*
 * Hardens the process first, then returns run_manager's exit status.
 */
#include "manager.hpp"
#include "support/harden.hpp"

int main(int argc, char** argv) {
    support::harden_process();
    return kyv_mgr::run_manager(argc, argv);
}
