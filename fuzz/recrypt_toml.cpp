// The re-encryption record kyv_recrypt.toml on arbitrary text. A record that
// reads is written back, and what is written reads again to the same record
// and is written the same way; a refused text has an error with its text.
#include <cstddef>
#include <cstdint>

#include "config.hpp"
#include "fuzz_check.hpp"

namespace {

using kyv_recrypt::config::Config;

bool same(const Config& a, const Config& b) {
    return a.lobref_storage_path == b.lobref_storage_path && a.database == b.database;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = Config::from_toml(kyv_fuzz::as_text(data, size));
    if (!parsed) {
        kyv_fuzz::check_error_chain(parsed.error());
        FUZZ_CHECK(!parsed.error().text().empty());
        return 0;
    }
    auto written = parsed->to_toml();
    FUZZ_CHECK(written.has_value());
    auto again = Config::from_toml(*written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same(*again, *parsed));
    auto rewritten = again->to_toml();
    FUZZ_CHECK(rewritten.has_value() && *rewritten == *written);
    return 0;
}
