// The key group's kyv.toml reader on arbitrary text. A text that reads is
// written back, and what is written reads again to the same configuration
// and is written the same way; a refused text has an error with its text.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "kyv_cfg/config_data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = kyv_cfg::ConfigData::from_toml(kyv_fuzz::as_text(data, size));
    if (!parsed) {
        kyv_fuzz::check_error_chain(parsed.error());
        FUZZ_CHECK(!parsed.error().text().empty());
        return 0;
    }
    // Whatever the reader accepted is UTF-8, so the writer takes it.
    auto written = parsed->to_toml();
    FUZZ_CHECK(written.has_value());
    auto again = kyv_cfg::ConfigData::from_toml(*written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *parsed);
    auto rewritten = again->to_toml();
    FUZZ_CHECK(rewritten.has_value() && *rewritten == *written);
    return 0;
}
