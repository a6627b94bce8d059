#include "support/secure.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

TEST(Secure, SecretBytesStartZeroedAndMove) {
    support::SecretBytes a(32);
    ASSERT_EQ(a.size(), 32u);
    for (auto b : a.span()) EXPECT_EQ(b, 0);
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
    for (int i = 0; i < 6; ++i) EXPECT_EQ(buf[i], '\0');
}

TEST(Secure, SecretStringWipesItsSource) {
    std::string pin = "4321";
    const char* buf = pin.data();
    support::SecretString s(std::move(pin));
    EXPECT_EQ(s.view(), "4321");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(buf[i], '\0');
}

TEST(Secure, ConstantTimeEqual) {
    const std::array<std::uint8_t, 3> a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4};
    const std::array<std::uint8_t, 2> d{1, 2};
    EXPECT_TRUE(support::constant_time_equal(a, b));
    EXPECT_FALSE(support::constant_time_equal(a, c));
    EXPECT_FALSE(support::constant_time_equal(a, d));
}

}  // namespace
