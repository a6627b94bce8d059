// A small client for the end-to-end tests: connects to the PIN pad (or starts
// it) the way the token code does, makes one request and prints the answer.
//   kyv_pinpad_probe single <label> <flags>
//   kyv_pinpad_probe multi <key>=<label> ...
//   kyv_pinpad_probe info <text>
// It prints the PIN it receives: it is a test tool.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kyv_pinpad/pinpad.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kyv_pinpad_probe single|multi|info ...\n");
        return 2;
    }
    const std::string mode = argv[1];
    auto pad = kyv_pinpad::PinPad::connect_or_cli();
    if (!pad) {
        std::printf("ERROR: %s\n", pad.error().message().c_str());
        return 1;
    }
    if (mode == "single" && argc == 4) {
        const auto flags = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0));
        auto pin = pad->request_pin_for_token(kyv_pinpad::TokenInfo(argv[2], kyv_pinpad::TokenFlags{flags}));
        if (!pin) {
            std::printf("ERROR: %s\n", pin.error().message().c_str());
            return 1;
        }
        std::printf(pin->has_value() ? "PIN=[%s]\n" : "NO PIN\n", pin->has_value() ? (*pin)->c_str() : "");
    } else if (mode == "multi") {
        kyv_pinpad::TokenMap tokens;
        for (int i = 2; i < argc; ++i) {
            const std::string entry = argv[i];
            const auto equals = entry.find('=');
            tokens.insert_or_assign(entry.substr(0, equals), kyv_pinpad::TokenInfo(entry.substr(equals + 1), {}));
        }
        auto answer = pad->request_pin_for_tokens(tokens);
        if (!answer) {
            std::printf("ERROR: %s\n", answer.error().message().c_str());
            return 1;
        }
        if (answer->has_value()) {
            std::printf("KEY=[%s] PIN=[%s]\n", (*answer)->first.c_str(), (*answer)->second.c_str());
        } else {
            std::printf("NO ANSWER\n");
        }
    } else if (mode == "info") {
        auto shown = pad->show_info(argv[2]);
        std::printf(shown ? "SHOWN\n" : "ERROR: %s\n", shown ? "" : shown.error().message().c_str());
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    std::fflush(stdout);
    return 0;
}
