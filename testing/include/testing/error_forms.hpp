// Tables of error members with the texts callers print and developers read:
// display text, debug form, description, and whether a cause is attached.
// A module's test lists every member once; the check is the same for all.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace testing_support {

struct ErrorForm {
    std::shared_ptr<const support::Error> error;
    std::string message;
    std::string debug;
    std::string description;
    bool has_source;
};

template <class E>
std::shared_ptr<const support::Error> box(E error) {
    return std::make_shared<const E>(std::move(error));
}

inline void expect_error_forms(const std::vector<ErrorForm>& forms) {
    for (const auto& f : forms) {
        EXPECT_EQ(f.error->message(), f.message) << f.debug;
        EXPECT_EQ(f.error->debug(), f.debug);
        EXPECT_EQ(f.error->description(), f.description) << f.debug;
        EXPECT_EQ(f.error->source() != nullptr, f.has_source) << f.debug;
    }
}

}  // namespace testing_support
