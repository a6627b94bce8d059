/*
 * Tests the secret-holding buffers SecretBytes, SecretString and SecretPages, plus secure_wipe and
 * constant_time_equal. Where memory is placed is checked by finding the mapping that holds a
 * buffer in /proc/self/smaps and reading its VmFlags for the no-dump and locked marks, and by
 * checking page alignment. Tests that change process state run in a child process, either through
 * testing_support::in_child or by fork with an exit code built from bits. refuse_calls makes
 * chosen system calls fail so the best-effort and failure paths are reached, and keep_mapped stops
 * the unmapping so released bytes can still be read.
 */
#include "support/secure.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/in_child.hpp"
#include "testing/refused_calls.hpp"

namespace {

TEST(Secure, SecretBytesStartZeroedAndMove) {
    support::SecretBytes a(32);
    ASSERT_EQ(a.size(), 32u);
    for (auto b : a.span()) {
        EXPECT_EQ(b, 0);
    }
    a.data()[0] = 0x5a;
    support::SecretBytes b(std::move(a));
    // After the move the source holds nothing: size zero and a null data pointer.
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(b.data()[0], 0x5a);
    // reset releases the buffer and leaves b empty.
    b.reset();
    EXPECT_TRUE(b.empty());
}

TEST(Secure, WipeClearsTheWholeStringBuffer) {
    std::string pin = "123456";
    // buf keeps the address of the string's own buffer, so all six digits can be read after the
    // wipe has emptied the string.
    const char* buf = pin.data();
    support::secure_wipe(pin);
    EXPECT_TRUE(pin.empty());
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(buf[i], '\0');
    }
}

TEST(Secure, SecretStringWipesItsSource) {
    std::string pin = "4321";
    // Moving the string in must zero its old buffer too, which is checked through the saved
    // pointer.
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
    // A mapping header sets inside for the lines after it until the next header, so VmFlags is
    // taken only from the mapping that holds at.
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    bool found = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t begin = 0, end = 0;
        char dash = 0;
        std::istringstream head(line);
        // A header parses as hex begin, '-', hex end, and its first ':' (in the device field)
        // comes after its first space, unlike "Name: value" lines where the colon comes first.
        if (head >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
            inside = begin <= at && at < end;
            found = found || inside;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) {
            // The blank after "VmFlags:" is kept and one is added at the end, so every flag has a
            // space on both sides for has_flag.
            return line.substr(8) + " ";
        }
    }
    return std::nullopt;
}

bool has_flag(const std::string& flags, const char* flag) {
    // Matching " flag " finds only a whole flag, never part of a longer one.
    return flags.find(std::string(" ") + flag + " ") != std::string::npos;
}

TEST(Secure, SecretMemoryIsLeftOutOfCoreDumpsAndLocked) {
    // A limit that allows the lock (as root it is not even needed).
    rlimit memlock{};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &memlock), 0);
    // A limit of 64 KiB is taken as enough to lock the two small buffers; root may lock
    // regardless.
    const bool may_lock = geteuid() == 0 || memlock.rlim_cur >= 64 * 1024;

    support::SecretBytes bytes(40);
    support::SecretString text(std::string("a PIN"));
    // c_str() gives the start of the SecretString's buffer, so both buffers are checked the same
    // way.
    for (const void* block : {static_cast<const void*>(bytes.data()), static_cast<const void*>(text.c_str())}) {
        const auto flags = vm_flags_at(block);
        ASSERT_TRUE(flags.has_value());
        EXPECT_TRUE(has_flag(*flags, "dd")) << *flags;  // no dump
        if (may_lock) {
            EXPECT_TRUE(has_flag(*flags, "lo")) << *flags;  // locked
        }
        // Each buffer must start on a page boundary.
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
        // code collects bits: 1 when the pages are not marked no-dump, 2 when they are locked
        // anyway, 4 when the bytes do not read back; exit codes 10 and 11 mean the setup failed.
        int code = 0;
        // Root drops its identity first, because root could lock whatever the limit.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(10);
        }
        const rlimit none{0, 0};
        // A zero MEMLOCK limit makes locking fail for this unprivileged child.
        if (setrlimit(RLIMIT_MEMLOCK, &none) != 0) {
            _exit(11);
        }
        support::SecretBytes bytes(5000);
        // The last byte is written and read back, and byte 0 must still be zero from the
        // allocation.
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
        // _exit leaves the child without running the parent's gtest teardown or atexit handlers.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A signal or crash in the child fails here instead of showing up as a nonzero code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Secure, SecretStringGrowsAcrossPagesAndKeepsZeroBytes) {
    support::SecretString text;
    EXPECT_TRUE(text.empty());
    EXPECT_STREQ(text.c_str(), "");
    std::string expected;
    // One page plus ten bytes forces at least one growth past the first page.
    const std::size_t length = static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + 10;
    for (std::size_t i = 0; i < length; ++i) {
        // i % 251 starts at 0, so the text holds zero bytes, which view() must keep within the
        // size.
        const char c = static_cast<char>(i % 251);
        text.push_back(c);
        expected.push_back(c);
    }
    EXPECT_EQ(text.view(), expected);
    // c_str() keeps a terminator just past the last byte after both pushes and pops.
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
    // A string_view with an embedded zero keeps all five bytes instead of stopping at the zero.
    EXPECT_EQ(support::SecretString(std::string_view(with_zero)).view(), with_zero);
}

std::size_t page() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

bool all_zero(const std::uint8_t* bytes, std::size_t count) {
    return std::all_of(bytes, bytes + count, [](std::uint8_t b) { return b == 0; });
}

TEST(SecretPages, SizeCapacityAndGrowth) {
    // Zero bytes map nothing: null data and no capacity.
    support::SecretPages none(0);
    EXPECT_EQ(none.data(), nullptr);
    EXPECT_EQ(none.capacity(), 0u);

    support::SecretPages pages(10);
    ASSERT_EQ(pages.size(), 10u);
    // Ten bytes round up to one whole page of capacity.
    ASSERT_EQ(pages.capacity(), page());
    std::memset(pages.data(), 0x5a, 10);
    pages.reserve(page());  // room enough already: the pages stay
    EXPECT_EQ(pages.capacity(), page());
    const std::uint8_t* first = pages.data();

    // Traced: the capacity is one page and the request is one page plus one; doubling gives two
    // pages, which covers the request, so the capacity becomes two pages at a new address.
    pages.reserve(page() + 1);  // at least twice the room it had
    EXPECT_NE(pages.data(), first);
    EXPECT_EQ(pages.capacity(), 2 * page());
    EXPECT_EQ(pages.size(), 10u);
    EXPECT_EQ(std::vector<std::uint8_t>(pages.data(), pages.data() + 10), std::vector<std::uint8_t>(10, 0x5a));
    // The ten bytes in use are copied over and the rest of the new pages is zero.
    EXPECT_TRUE(all_zero(pages.data() + 10, pages.capacity() - 10));
    pages.reserve(5 * page());  // more than twice: what was asked
    EXPECT_EQ(pages.capacity(), 5 * page());

    pages.resize(4);  // the bytes that fall out of use are wiped
    EXPECT_EQ(pages.size(), 4u);
    // Bytes 4 to 9 were in use and must now be zero, while byte 3 keeps 0x5a.
    EXPECT_TRUE(all_zero(pages.data() + 4, 6));
    EXPECT_EQ(pages.data()[3], 0x5a);
    pages.resize(pages.capacity() + 1);  // cut to the room
    EXPECT_EQ(pages.size(), pages.capacity());

    support::SecretPages moved(std::move(pages));
    // The moved-from pages own nothing, while moved keeps the five pages and their bytes.
    EXPECT_EQ(pages.data(), nullptr);
    EXPECT_EQ(pages.size(), 0u);
    EXPECT_EQ(pages.capacity(), 0u);
    EXPECT_EQ(moved.capacity(), 5 * page());
    EXPECT_EQ(moved.data()[3], 0x5a);
}

// Every way pages are let go of wipes all of them, also bytes written
// beyond those in use. The unmapping is refused, so the test can look at
// the bytes the owner left behind.
TEST(SecretPages, PagesLetGoOfAreWiped) {
    struct Case {
        const char* name;
        std::function<void(support::SecretPages&)> let_go;
    };
    // The four ways an owner gives up pages: reset, destruction of a new owner, move assignment
    // over it, and growth onto a new mapping.
    const Case cases[] = {
        {"reset", [](support::SecretPages& p) { p.reset(); }},
        {"destruction", [](support::SecretPages& p) { const support::SecretPages owner(std::move(p)); }},
        {"moved over", [](support::SecretPages& p) { p = support::SecretPages(1); }},
        {"growth", [](support::SecretPages& p) { p.reserve(p.capacity() + 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // in_child confines the refused unmapping, and any failure, to a child process.
        testing_support::in_child([&] {
            support::SecretPages pages(100);
            const std::size_t length = pages.capacity();
            // The whole capacity is filled, not only the 100 bytes in use, so the wipe must cover
            // every byte of the pages.
            std::memset(pages.data(), 0xa5, length);
            const std::uint8_t* old = pages.data();
            testing_support::keep_mapped(old);
            c.let_go(pages);
            // keep_mapped left the old pages in place, so reading them here is valid.
            ASSERT_TRUE(vm_flags_at(old).has_value());
            EXPECT_TRUE(all_zero(old, length));
        });
    }
}

TEST(SecretString, GrowthWipesThePagesItLeaves) {
    testing_support::in_child([] {
        support::SecretString text;
        text.push_back('7');
        const char* old = text.c_str();
        testing_support::keep_mapped(old);
        std::string expected = "7";
        // Pushes '9' until c_str() moves, which is the growth onto new pages; the page that was
        // left must then be all zero.
        while (text.c_str() == old) {
            text.push_back('9');
            expected.push_back('9');
        }
        EXPECT_EQ(text.view(), expected);
        EXPECT_TRUE(all_zero(reinterpret_cast<const std::uint8_t*>(old), page()));
    });
}

// The mark and the lock are best effort: refused, they leave pages that are
// dumped or swapped, and everything else as usual.
TEST(SecretPages, RefusedMarkOrLockIsNoError) {
    struct Case {
        const char* name;
        testing_support::RefusedCall refused;
        bool marked;
        bool locked;
    };
    // The madvise refusal applies only when argument 2 is MADV_DONTDUMP, so other madvise calls
    // pass; mlock is refused with EPERM every time.
    const Case cases[] = {
        {"mark", {.number = SYS_madvise, .error = EINVAL, .when = {{.arg = 2, .value = MADV_DONTDUMP}}}, false, true},
        {"lock", {.number = SYS_mlock, .error = EPERM, .when = std::nullopt}, true, false},
    };
    rlimit memlock{};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &memlock), 0);
    const bool may_lock = geteuid() == 0 || memlock.rlim_cur >= 64 * 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::in_child([&] {
            // The refusals are set in the child before the text is built, so its first mapping and
            // any growth both meet them.
            testing_support::refuse_calls({&c.refused, 1});
            support::SecretString text(std::string_view("a PIN"));
            // push_back after construction must still work when the mark or the lock was refused.
            text.push_back('!');
            EXPECT_EQ(text.view(), "a PIN!");
            const auto flags = vm_flags_at(text.c_str());
            ASSERT_TRUE(flags.has_value());
            EXPECT_EQ(has_flag(*flags, "dd"), c.marked) << *flags;
            // Without a limit large enough to lock, the locked flag would be missing even with no
            // refusal, so it is compared only when locking is possible.
            if (may_lock) {
                EXPECT_EQ(has_flag(*flags, "lo"), c.locked) << *flags;
            }
        });
    }
}

// No memory for bigger pages: std::bad_alloc, and the pages held, with their
// bytes, stay as they were; the same for sizes past what can be mapped.
TEST(SecretPages, FailedMappingChangesNothing) {
    testing_support::in_child([] {
        support::SecretPages pages(3);
        std::memcpy(pages.data(), "PIN", 3);
        const std::uint8_t* held = pages.data();
        const std::size_t capacity = pages.capacity();
        // Seven pages is more than twice the one page held, so reserve asks mmap for exactly this
        // length, which is the one refused.
        const std::size_t refused_length = 7 * page();
        const testing_support::RefusedCall map_of_length{
            .number = SYS_mmap, .error = ENOMEM, .when = {{.arg = 1, .value = refused_length}}};
        testing_support::refuse_calls({&map_of_length, 1});

        // The failed reserve throws and keeps the old mapping: the same address, capacity and
        // size, and the bytes "PIN".
        EXPECT_THROW(pages.reserve(refused_length), std::bad_alloc);
        EXPECT_EQ(pages.data(), held);
        EXPECT_EQ(pages.capacity(), capacity);
        EXPECT_EQ(pages.size(), 3u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pages.data()), 3), "PIN");
        EXPECT_THROW(support::SecretPages{refused_length}, std::bad_alloc);

        // Rounding SIZE_MAX up to whole pages, or doubling a size past SIZE_MAX / 2, does not fit
        // in size_t; both requests must throw bad_alloc and leave the held pages as they were.
        EXPECT_THROW(pages.reserve(SIZE_MAX), std::bad_alloc);
        EXPECT_THROW(pages.reserve(SIZE_MAX / 2 + 1), std::bad_alloc);
        EXPECT_EQ(pages.data(), held);
        EXPECT_THROW(support::SecretBytes{SIZE_MAX - 1}, std::bad_alloc);
    });
}

TEST(Secure, ConstantTimeEqual) {
    const std::array<std::uint8_t, 3> a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4};
    const std::array<std::uint8_t, 2> d{1, 2};
    EXPECT_TRUE(support::constant_time_equal(a, b));
    EXPECT_FALSE(support::constant_time_equal(a, c));
    // Arrays of different lengths compare unequal, even though d matches the first two bytes of a.
    EXPECT_FALSE(support::constant_time_equal(a, d));
}

}  // namespace
