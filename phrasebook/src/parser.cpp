#include "phrasebook/fluent/parser.hpp"

namespace phrasebook::fluent {

std::string ParserError::kind_debug() const { return "Unimplemented"; }
std::string ParserError::message() const { return "Unimplemented"; }
ParseResult parse(std::string_view) { return {}; }

}  // namespace phrasebook::fluent
