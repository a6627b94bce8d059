// Running part of a test in a forked child process: for what cannot be undone
// in the test program itself (state that lasts as long as the process, system
// calls refused for good).
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>

namespace testing_support {

// Runs `body` in a forked child and waits for it. A GoogleTest failure or an
// exception in the child (printed there) fails the test.
template <class Body>
void in_child(Body&& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        try {
            body();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "exception in the child: " << e.what();
        }
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child reported failures (printed above)";
}

}  // namespace testing_support
