/*
 * Parses and prints language identifiers of the form language[-script][-region][-variant...].
 * parse splits the text on '-' or '_' and checks each subtag's shape with the local predicates in
 * a fixed order: language first, then an optional script, then an optional region, then any number
 * of variants. Each stored subtag has a fixed case. to_string joins the stored parts back with
 * '-', so an identifier that parsed prints in canonical case. The error members table gives each
 * error kind its name, its message and its debug fields.
 */
#include "phrasebook/fluent/langid.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace phrasebook::fluent {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

bool all_of(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }

// `s` with each ASCII letter of the case that starts at `from` ('A' or 'a')
// in the case that starts at `to`; other bytes stay.
std::string change_case(std::string_view s, char from, char to) {
    std::string out(s);
    for (char& c : out) {
        // from + 25 is the last letter of that case, so with from 'A' only 'A'..'Z' change; e.g.
        // 'Q' - 'A' + 'a' gives 'q', while digits and '-' pass through.
        if (c >= from && c <= from + ('z' - 'a')) {
            c = static_cast<char>(c - from + to);
        }
    }
    return out;
}

std::string lower(std::string_view s) { return change_case(s, 'A', 'a'); }
std::string upper(std::string_view s) { return change_case(s, 'a', 'A'); }

// Four letters are not allowed here because that is the shape of a script, so 'latn' in first
// position fails as InvalidLanguage.
bool is_language(std::string_view s) {
    return ((s.size() >= 2 && s.size() <= 3) || (s.size() >= 5 && s.size() <= 8)) && all_of(s, is_alpha);
}
bool is_script(std::string_view s) { return s.size() == 4 && all_of(s, is_alpha); }
bool is_region(std::string_view s) {
    return (s.size() == 2 && all_of(s, is_alpha)) || (s.size() == 3 && all_of(s, is_digit));
}
// A four-character variant must begin with a digit, as in '1996', so a four-letter subtag after
// the region is never a variant and fails as InvalidSubtag.
bool is_variant(std::string_view s) {
    return (s.size() >= 5 && s.size() <= 8 && all_of(s, is_alnum)) ||
           (s.size() == 4 && is_digit(s[0]) && all_of(s, is_alnum));
}

}  // namespace

namespace {

support::DebugFields subtag_field(const LanguageIdentifierError& e) {
    return {{"subtag", support::quoted(e.subtag())}};
}

}  // namespace

const LanguageIdentifierError::Members LanguageIdentifierError::kMembers = {
    {.name = "Empty", .text = "The language identifier or one of its subtags is empty"},
    {.name = "InvalidLanguage",
     .message =
         [](const LanguageIdentifierError& e) { return "Invalid language subtag: " + support::quoted(e.subtag()); },
     .form = support::DebugForm::Tuple,
     .fields = subtag_field},
    {.name = "InvalidSubtag",
     .message = [](const LanguageIdentifierError& e) { return "Invalid subtag: " + support::quoted(e.subtag()); },
     .form = support::DebugForm::Tuple,
     .fields = subtag_field},
};

support::Result<LanguageIdentifier, LanguageIdentifierError> LanguageIdentifier::parse(std::string_view text) {
    using Kind = LanguageIdentifierError::Kind;
    std::vector<std::string_view> subtags;
    std::size_t start = 0;
    // The loop runs one past the end so that i == text.size() closes the last subtag. An empty
    // text, a leading or trailing separator, or two separators in a row each give an empty subtag
    // and return Empty, which also guarantees that subtags[0] exists below.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '-' || text[i] == '_') {
            if (i == start) {
                return support::unexpected(LanguageIdentifierError(Kind::Empty, {}));
            }
            subtags.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }

    LanguageIdentifier id;
    if (!is_language(subtags[0])) {
        return support::unexpected(LanguageIdentifierError(Kind::InvalidLanguage, std::string(subtags[0])));
    }
    id.language_ = lower(subtags[0]);
    std::size_t i = 1;
    // Script and region are optional and positional: each is taken only when the next subtag has
    // its shape, otherwise that subtag falls to the variant loop; e.g. 'sr_latn_rs' gives script
    // 'Latn' and region 'RS', and 'es-419' gives region '419'.
    if (i < subtags.size() && is_script(subtags[i])) {
        id.script_ = lower(subtags[i]);
        // Title case: the script is lowered whole, then its first letter is raised, so 'LATN'
        // becomes 'Latn'; is_script guarantees a letter at index 0.
        id.script_[0] = static_cast<char>(id.script_[0] - 'a' + 'A');
        ++i;
    }
    if (i < subtags.size() && is_region(subtags[i])) {
        id.region_ = upper(subtags[i]);
        ++i;
    }
    for (; i < subtags.size(); ++i) {
        if (!is_variant(subtags[i])) {
            return support::unexpected(LanguageIdentifierError(Kind::InvalidSubtag, std::string(subtags[i])));
        }
        id.variants_.push_back(lower(subtags[i]));
    }
    return id;
}

std::string LanguageIdentifier::to_string() const {
    std::string out = language_;
    // An absent script or region is empty and is skipped, so language 'en' with region 'US' prints
    // as 'en-US' with no doubled '-'.
    for (const std::string* part : {&script_, &region_}) {
        if (!part->empty()) {
            out += "-" + *part;
        }
    }
    for (const std::string& v : variants_) {
        out += "-" + v;
    }
    return out;
}

}  // namespace phrasebook::fluent
