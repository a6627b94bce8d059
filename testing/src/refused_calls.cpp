#include "testing/refused_calls.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

namespace {

constexpr std::uint32_t kNumberAt = offsetof(seccomp_data, nr);

// Where the low or the high half of argument `arg` lies: the filter loads 32
// bits at a time, and the halves lie in the machine's byte order.
std::uint32_t argument_at(unsigned arg, bool high) {
    const bool high_first = std::endian::native == std::endian::big;
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + arg * sizeof(std::uint64_t) +
                                      (high != high_first ? 4 : 0));
}

sock_filter load(std::uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }

// Goes on when the loaded word equals `value`; where it jumps otherwise is
// set once the block is complete.
sock_filter equal(std::uint64_t value) {
    return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(value), 0, 0);
}

}  // namespace

void refuse_calls(std::span<const RefusedCall> calls) {
    // One block per call: load the number and compare, for an argument also
    // its low and its high half, then refuse; a comparison that fails jumps
    // past the refusal to the next block. The calls are the process's own, so
    // the architecture is not looked at.
    std::vector<sock_filter> program;
    for (const RefusedCall& call : calls) {
        std::vector<sock_filter> block{load(kNumberAt), equal(static_cast<std::uint64_t>(call.number))};
        if (call.when) {
            block.insert(block.end(), {load(argument_at(call.when->arg, false)), equal(call.when->value),
                                       load(argument_at(call.when->arg, true)), equal(call.when->value >> 32)});
        }
        block.push_back(
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(call.error) & SECCOMP_RET_DATA)));
        for (std::size_t i = 1; i < block.size(); i += 2) {
            block[i].jf = static_cast<std::uint8_t>(block.size() - 1 - i);
        }
        program.insert(program.end(), block.begin(), block.end());
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        throw std::runtime_error(std::string("seccomp filter: ") + std::strerror(errno));
    }
}

void keep_mapped(const void* block) {
    const RefusedCall unmap{
        .number = SYS_munmap, .error = EPERM, .when = {{.arg = 0, .value = reinterpret_cast<std::uintptr_t>(block)}}};
    refuse_calls({&unmap, 1});
}

}  // namespace testing_support
