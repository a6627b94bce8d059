// System calls that the kernel refuses, in a test's child process (see
// in_child.hpp): to see how code handles a failure that nothing else can bring
// about (an unmapping that fails, advice the kernel does not take).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace testing_support {

// A system call that fails with `error` without running: every call of
// `number` (a SYS_ constant), or only those whose argument `arg` (counted
// from 0) equals `value`.
struct RefusedCall {
    long number = 0;
    int error = 0;
    struct Argument {
        unsigned arg = 0;
        std::uint64_t value = 0;
    };
    std::optional<Argument> when;
};

// From now on, and for the rest of this process's life, the kernel refuses
// the given calls (a seccomp filter, which cannot be lifted: call it in a
// child only). Throws std::runtime_error when the kernel refuses the filter.
void refuse_calls(std::span<const RefusedCall> calls);

// From now on, unmapping the pages that start at `block` fails (refuse_calls,
// so in a child only): what their owner leaves in them when it lets go of
// them stays readable.
void keep_mapped(const void* block);

}  // namespace testing_support
