// The Fluent parser and formatter on arbitrary catalogs and argument values.
// Input: the catalog text, then NUL-separated argument names and values; a
// value that reads as a Fluent number is passed as one, and a value of "#"
// and 8 bytes as the double with those bits (NaN and infinities included).
// Every error has a kind, a text and a span inside the text; every message
// and attribute formats, the same way twice, into a bounded text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "phrasebook/fluent/bundle.hpp"
#include "phrasebook/fluent/langid.hpp"
#include "phrasebook/fluent/parser.hpp"
#include "phrasebook/fluent/value.hpp"

namespace {

namespace fluent = phrasebook::fluent;

std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t nul = text.find('\0');
        parts.push_back(text.substr(0, nul));
        if (nul == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(nul + 1);
    }
}

fluent::FluentValue value_of(std::string_view text) {
    if (text.size() == 9 && text[0] == '#') {
        double number = 0;
        std::memcpy(&number, text.data() + 1, sizeof number);
        return fluent::FluentNumber(number);
    }
    if (auto number = fluent::FluentNumber::parse(text)) {
        // A literal keeps its digits as written.
        auto again = fluent::FluentNumber::parse(number->text());
        FUZZ_CHECK(again && again->text() == number->text());
        return *number;
    }
    return std::string(text);
}

void check_format(const fluent::FluentBundle& bundle, const fluent::ast::Pattern& pattern,
                  const fluent::FluentArgs* args, std::size_t bound) {
    std::vector<fluent::ResolverError> errors;
    const std::string text = bundle.format_pattern(pattern, args, errors);
    for (const auto& e : errors) {
        FUZZ_CHECK(!e.message().empty());
        FUZZ_CHECK(!e.debug().empty());
    }
    FUZZ_CHECK(text.size() <= bound);
    std::vector<fluent::ResolverError> errors_again;
    FUZZ_CHECK(bundle.format_pattern(pattern, args, errors_again) == text);
    FUZZ_CHECK(errors_again == errors);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> parts = split(kyv_fuzz::as_text(data, size));
    const std::string_view source = parts[0];

    fluent::ParseResult parsed = fluent::parse(source);
    for (const auto& e : parsed.errors) {
        FUZZ_CHECK(!e.message().empty());
        FUZZ_CHECK(!e.kind_debug().empty());
        FUZZ_CHECK(e.start() <= e.end() && e.end() <= source.size());
    }

    fluent::FluentArgs args;
    std::size_t arg_bytes = 0;
    for (std::size_t i = 1; i + 1 < parts.size(); i += 2) {
        args.set(std::string(parts[i]), value_of(parts[i + 1]));
        arg_bytes += parts[i + 1].size() + 32;  // a double is shown in at most 24 characters
    }

    std::vector<std::string> ids;
    for (const auto& entry : parsed.resource.body) {
        if (const auto* message = std::get_if<fluent::ast::Message>(&entry)) {
            ids.push_back(message->id);
        }
    }
    auto locale = fluent::LanguageIdentifier::parse(size % 2 == 0 ? "en" : "ru");
    FUZZ_CHECK(locale.has_value());
    fluent::FluentBundle bundle(*locale);
    for (const auto& e : bundle.add_resource(std::move(parsed.resource))) {
        FUZZ_CHECK(!e.debug().empty());
    }

    // Each placeable writes at most the longest text it can reach: the
    // source, an argument, or its own source form.
    const std::size_t bound = (fluent::FluentBundle::kMaxPlaceables + 1) * (source.size() + arg_bytes + 64);
    for (const std::string& id : ids) {
        const fluent::ast::Message* message = bundle.get_message(id);
        FUZZ_CHECK(message != nullptr);
        for (const fluent::FluentArgs* a :
             {static_cast<const fluent::FluentArgs*>(&args), static_cast<const fluent::FluentArgs*>(nullptr)}) {
            if (message->value) {
                check_format(bundle, *message->value, a, bound);
            }
            for (const auto& attribute : message->attributes) {
                check_format(bundle, attribute.value, a, bound);
            }
        }
    }

    // Language identifiers: a parsed one reads again from its own text.
    if (auto id = fluent::LanguageIdentifier::parse(source.substr(0, 64))) {
        auto again = fluent::LanguageIdentifier::parse(id->to_string());
        FUZZ_CHECK(again && *again == *id);
    } else {
        kyv_fuzz::check_error_chain(id.error());
    }
    return 0;
}
