#include "support/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using support::Result;

Result<std::unique_ptr<int>, std::string> make(bool ok) {
    if (!ok) {
        return support::unexpected(std::string("refused"));
    }
    return std::make_unique<int>(7);
}

Result<void, int> check(int v) {
    if (v < 0) {
        return support::unexpected(v);
    }
    return {};
}

TEST(Result, CarriesMoveOnlyValues) {
    auto ok = make(true);
    ASSERT_TRUE(ok);
    EXPECT_EQ(**ok, 7);
    std::unique_ptr<int> taken = std::move(ok).value();
    EXPECT_EQ(*taken, 7);
}

TEST(Result, CarriesErrors) {
    auto bad = make(false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "refused");
}

TEST(Result, VoidSpecialisation) {
    EXPECT_TRUE(check(1).has_value());
    auto r = check(-3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), -3);
}

}  // namespace
