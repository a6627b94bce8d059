// The duration reader on arbitrary text: a refusal gives its reason; a
// duration read back from its own count of nanoseconds is the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "duration.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kyv_fuzz::as_text(data, size);
    auto parsed = kyv_recrypt::parse_duration(text);
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().empty());
        return 0;
    }
    FUZZ_CHECK(parsed->count() >= 0);
    auto again = kyv_recrypt::parse_duration(std::to_string(parsed->count()) + "ns");
    FUZZ_CHECK(again && *again == *parsed);
    return 0;
}
