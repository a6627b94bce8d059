#include "support/secure.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

TEST(Secure, SecretBytesStartZeroedAndMove) {
    support::SecretBytes a(32);
    ASSERT_EQ(a.size(), 32u);
    for (auto b : a.span()) {
        EXPECT_EQ(b, 0);
    }
    a.data()[0] = 0x5a;
    support::SecretBytes b(std::move(a));
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(b.data()[0], 0x5a);
    b.reset();
    EXPECT_TRUE(b.empty());
}

TEST(Secure, WipeClearsTheWholeStringBuffer) {
    std::string pin = "123456";
    const char* buf = pin.data();
    support::secure_wipe(pin);
    EXPECT_TRUE(pin.empty());
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(buf[i], '\0');
    }
}

TEST(Secure, SecretStringWipesItsSource) {
    std::string pin = "4321";
    const char* buf = pin.data();
    support::SecretString s(std::move(pin));
    EXPECT_EQ(s.view(), "4321");
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(buf[i], '\0');
    }
}

// The VmFlags of the mapping of /proc/self/smaps that holds `address`, or
// nothing when no mapping does.
std::optional<std::string> vm_flags_at(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    bool found = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t begin = 0, end = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
            inside = begin <= at && at < end;
            found = found || inside;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line.substr(8) + " ";
        }
    }
    return std::nullopt;
}

bool has_flag(const std::string& flags, const char* flag) {
    return flags.find(std::string(" ") + flag + " ") != std::string::npos;
}

TEST(Secure, SecretMemoryIsLeftOutOfCoreDumpsAndLocked) {
    // A limit that allows the lock (as root it is not even needed).
    rlimit memlock{};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &memlock), 0);
    const bool may_lock = geteuid() == 0 || memlock.rlim_cur >= 64 * 1024;

    support::SecretBytes bytes(40);
    support::SecretString text(std::string("a PIN"));
    for (const void* block : {static_cast<const void*>(bytes.data()), static_cast<const void*>(text.c_str())}) {
        const auto flags = vm_flags_at(block);
        ASSERT_TRUE(flags.has_value());
        EXPECT_TRUE(has_flag(*flags, "dd")) << *flags;  // no dump
        if (may_lock) {
            EXPECT_TRUE(has_flag(*flags, "lo")) << *flags;  // locked
        }
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)), 0u);
    }
    const void* gone = bytes.data();
    bytes.reset();
    EXPECT_FALSE(vm_flags_at(gone).has_value()) << "the pages are unmapped on release";
}

TEST(Secure, SecretMemoryWorksWithoutTheLock) {
    // A user with no locked memory allowed: the pages are not locked, still
    // left out of core dumps, and the buffers work as usual.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(10);
        }
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_MEMLOCK, &none) != 0) {
            _exit(11);
        }
        support::SecretBytes bytes(5000);
        bytes.data()[4999] = 7;
        const auto flags = vm_flags_at(bytes.data());
        if (!flags || !has_flag(*flags, "dd")) {
            code |= 1;
        }
        if (has_flag(*flags, "lo")) {
            code |= 2;
        }
        if (bytes.data()[4999] != 7 || bytes.data()[0] != 0) {
            code |= 4;
        }
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Secure, SecretStringGrowsAcrossPagesAndKeepsZeroBytes) {
    support::SecretString text;
    EXPECT_TRUE(text.empty());
    EXPECT_STREQ(text.c_str(), "");
    std::string expected;
    const std::size_t length = static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + 10;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(i % 251);
        text.push_back(c);
        expected.push_back(c);
    }
    EXPECT_EQ(text.view(), expected);
    EXPECT_EQ(text.c_str()[text.size()], '\0');
    text.pop_back();
    expected.pop_back();
    EXPECT_EQ(text.view(), expected);
    EXPECT_EQ(text.c_str()[text.size()], '\0');

    support::SecretString moved(std::move(text));
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(moved.view(), expected);
    const std::string with_zero(
        "12\0"
        "34",
        5);
    EXPECT_EQ(support::SecretString(std::string_view(with_zero)).view(), with_zero);
}

TEST(Secure, ConstantTimeEqual) {
    const std::array<std::uint8_t, 3> a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4};
    const std::array<std::uint8_t, 2> d{1, 2};
    EXPECT_TRUE(support::constant_time_equal(a, b));
    EXPECT_FALSE(support::constant_time_equal(a, c));
    EXPECT_FALSE(support::constant_time_equal(a, d));
}

}  // namespace
