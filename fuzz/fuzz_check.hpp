// What every fuzz target shares: a check that stops the run with the failed
// condition, the properties every error must have, and a scratch directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace kyv_fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* condition) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

#define FUZZ_CHECK(condition) ((condition) ? static_cast<void>(0) : ::kyv_fuzz::fail(__FILE__, __LINE__, #condition))

// Every error of a chain has a text, a short description and a debug form.
inline void check_error_chain(const support::Error& error) {
    int depth = 0;
    for (const support::Error* e = &error; e != nullptr; e = e->source()) {
        FUZZ_CHECK(!e->message().empty());
        FUZZ_CHECK(!e->description().empty());
        FUZZ_CHECK(!e->debug().empty());
        FUZZ_CHECK(++depth < 16);
    }
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A directory of this process, made on first use (in memory where /dev/shm
// exists) and removed when the process ends normally.
const std::filesystem::path& scratch_dir();

// Writes `bytes` to `path`, replacing what was there.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kyv_fuzz
