// Every unit test process reads English texts: the language is chosen once
// per process, at the first lookup, so the environment is fixed before any.
#include <gtest/gtest.h>

#include <cstdlib>

#include "catalogs.hpp"
#include "ovbx/pure/control_file/locale.hpp"

namespace {

class EnglishCatalogs : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("LANG", "C", 1);
        ::unsetenv("LC_ALL");
        ::unsetenv("HTTP_ACCEPT_LANGUAGE");
        ASSERT_TRUE(kyv_recrypt::catalogs::register_catalogs().has_value());
        ASSERT_TRUE(ovbx::pure::control_file::locale::setup_phrasebook().has_value());
    }
};

[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new EnglishCatalogs);

}  // namespace
