// The UUID reader on arbitrary text: a refusal gives its reason; a UUID that
// reads is shown in its hyphenated lower-case form, and that form, its upper
// case, its URN and its 32 plain digits all read back to the same UUID.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "uuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kyv_recrypt::Uuid;
    auto parsed = Uuid::parse(kyv_fuzz::as_text(data, size));
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().empty());
        return 0;
    }
    const std::string text = parsed->to_string();
    FUZZ_CHECK(text.size() == 36);
    std::string upper = text;
    std::string plain;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (const char c : text) {
        if (c != '-') {
            plain += c;
        }
    }
    for (const std::string& form : {text, upper, "urn:uuid:" + text, plain}) {
        auto again = Uuid::parse(form);
        FUZZ_CHECK(again && *again == *parsed);
    }
    return 0;
}
