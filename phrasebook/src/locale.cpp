/*
 * Finds the user's preferred language ranges from an HTTP Accept-Language header or from POSIX
 * locale variables. language_ranges uses only the first source that is set and non-empty, in the
 * order header, LC_ALL, LANG. A header becomes its ranges sorted by descending weight, and a
 * locale name is cut down to language and region with '-' in place of '_'. user_language_ranges
 * reads the environment once and caches the result for the rest of the process.
 */
#include "phrasebook/locale.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace phrasebook {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// "q=0.8" as thousandths; a malformed weight counts as 1 (the default).
int quality(std::string_view params) {
    // Only the first q parameter counts, and other parameters before it are skipped; for the item
    // "de;q=0.8" the params are "q=0.8", parsed as 0.8 and rounded to 800.
    while (!params.empty()) {
        const std::size_t semi = params.find(';');
        const std::string_view param = trim(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') {
            continue;
        }
        const std::string_view value = param.substr(2);
        double q = 1;
        const auto r = std::from_chars(value.data(), value.data() + value.size(), q);
        // Trailing characters, a negative weight or a weight above 1 end the search with 1000
        // instead of moving on to a later q parameter.
        if (r.ec != std::errc() || r.ptr != value.data() + value.size() || q < 0 || q > 1) {
            return 1000;
        }
        return static_cast<int>(std::lround(q * 1000));
    }
    return 1000;
}

std::vector<std::string> accept_language_ranges(std::string_view header) {
    std::vector<std::pair<int, std::string>> weighted;
    while (!header.empty()) {
        const std::size_t comma = header.find(',');
        const std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        const std::size_t semi = item.find(';');
        const std::string_view range = trim(item.substr(0, semi));
        const int q = semi == std::string_view::npos ? 1000 : quality(item.substr(semi + 1));
        // Weight 0 means not acceptable, so "fr;q=0" is dropped, and so are empty items such as
        // the one between the commas of "en,,de". Duplicate ranges are kept.
        if (!range.empty() && q > 0) {
            weighted.emplace_back(q, std::string(range));
        }
    }
    // A stable sort keeps header order among equal weights: "fr;q=0.5, en, de" gives en, de, fr.
    std::stable_sort(weighted.begin(), weighted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> out;
    out.reserve(weighted.size());
    for (auto& [q, range] : weighted) {
        out.push_back(std::move(range));
    }
    return out;
}

// "ru_RU.UTF-8@euro" -> "ru-RU".
std::vector<std::string> posix_locale_range(std::string_view locale) {
    // Cuts off the codeset and the modifier; a name without them, such as "C", is kept as it is,
    // while ".UTF-8" alone leaves an empty range and yields no result.
    locale = locale.substr(0, locale.find_first_of(".@"));
    std::string range(locale);
    std::replace(range.begin(), range.end(), '_', '-');
    if (range.empty()) {
        return {};
    }
    return {range};
}

bool is_set(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

std::vector<std::string> language_ranges(const char* http_accept_language, const char* lc_all, const char* lang) {
    if (is_set(http_accept_language)) {
        return accept_language_ranges(http_accept_language);
    }
    if (is_set(lc_all)) {
        return posix_locale_range(lc_all);
    }
    if (is_set(lang)) {
        return posix_locale_range(lang);
    }
    return {};
}

const std::vector<std::string>& user_language_ranges() {
    // The function-local static is initialised on the first call only, so later changes to these
    // environment variables are not seen.
    static const std::vector<std::string> ranges =
        language_ranges(std::getenv("HTTP_ACCEPT_LANGUAGE"), std::getenv("LC_ALL"), std::getenv("LANG"));
    return ranges;
}

}  // namespace phrasebook
