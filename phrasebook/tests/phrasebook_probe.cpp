// A small program for tests of the process-wide catalog store: it runs the
// commands given as arguments, in order, and prints one line per command.
//
//   add <lang> <ftl>            register a catalog text: "ok" or "error: <message>"
//   get <key>                   look up a message without arguments
//   get-with <key> <name> <value>
//                               look up a message with one argument
//   setenv <name> <value>       change the environment of this process
//   race <threads> <key> <lang> <ftl>
//                               look `key` up from several threads (with
//                               argument path=<thread number>) while the main
//                               thread registers <ftl> under <lang>; prints
//                               the first text seen by thread 0 and whether
//                               every thread saw the same text for its number
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "phrasebook/phrasebook.hpp"

using phrasebook::FluentArgs;
using phrasebook::Phrasebook;

namespace {

int usage() {
    std::cerr
        << "usage: phrasebook_probe (add LANG FTL | get KEY | get-with KEY NAME VALUE | setenv NAME VALUE | race N KEY LANG FTL)...\n";
    return 2;
}

std::string race(int threads, const std::string& key, const std::string& lang, const std::string& ftl) {
    std::vector<std::string> first(static_cast<std::size_t>(threads));
    std::vector<int> mismatches(static_cast<std::size_t>(threads), 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            const auto i = static_cast<std::size_t>(t);
            const FluentArgs args{{"path", t}};
            for (int n = 0; n < 300; ++n) {
                const std::string text = Phrasebook::phrasebook(key, args);
                if (n == 0) {
                    first[i] = text;
                }
                if (text != first[i]) {
                    ++mismatches[i];
                }
            }
        });
    }
    const auto added = Phrasebook::add_resource(lang, ftl);
    for (auto& th : pool) {
        th.join();
    }
    int total = 0;
    for (int m : mismatches) {
        total += m;
    }
    std::string out = first[0] + " mismatches=" + std::to_string(total);
    if (!added) {
        out += " add-error: " + added.error().message();
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    for (std::size_t i = 0; i < a.size();) {
        const std::string& cmd = a[i];
        const std::size_t left = a.size() - i - 1;
        if (cmd == "add" && left >= 2) {
            const auto r = Phrasebook::add_resource(a[i + 1], a[i + 2]);
            std::cout << (r ? std::string("ok") : "error: " + r.error().message()) << "\n";
            i += 3;
        } else if (cmd == "get-with" && left >= 3) {
            std::cout << Phrasebook::phrasebook(a[i + 1], {{a[i + 2], a[i + 3]}}) << "\n";
            i += 4;
        } else if (cmd == "get" && left >= 1) {
            std::cout << Phrasebook::phrasebook(a[i + 1]) << "\n";
            i += 2;
        } else if (cmd == "setenv" && left >= 2) {
            ::setenv(a[i + 1].c_str(), a[i + 2].c_str(), 1);
            i += 3;
        } else if (cmd == "race" && left >= 4) {
            std::cout << race(std::atoi(a[i + 1].c_str()), a[i + 2], a[i + 3], a[i + 4]) << "\n";
            i += 5;
        } else {
            return usage();
        }
        std::cout.flush();
    }
    return 0;
}
