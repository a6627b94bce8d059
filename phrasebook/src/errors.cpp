#include "phrasebook/errors.hpp"

#include "support/text.hpp"

namespace phrasebook {
namespace {

std::string description_message(const PhrasebookError& e) { return e.description_text(); }

support::DebugFields description_field(const PhrasebookError& e) {
    return {{"description", support::quoted(e.description_text())}};
}

}  // namespace

const PhrasebookError::Members PhrasebookError::kMembers = {
    {.name = "Parse", .message = description_message, .form = support::DebugForm::Struct, .fields = description_field},
    {.name = "Fluent", .message = description_message, .form = support::DebugForm::Struct, .fields = description_field},
    // The parser's text alone; the debug form shows it as the source.
    {.name = "Locale", .form = support::DebugForm::Struct},
};

}  // namespace phrasebook
