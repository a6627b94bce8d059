#include "manager.hpp"

int main(int argc, char** argv) { return kyv_mgr::run_manager(argc, argv); }
