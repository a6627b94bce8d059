#include "phrasebook/fluent/bundle.hpp"

namespace phrasebook::fluent {

std::string_view OverridingError::kind_name() const noexcept { return kind == EntryKind::Message ? "message" : "term"; }
std::string OverridingError::debug() const { return {}; }
std::string ResolverError::message() const { return {}; }
std::string ResolverError::debug() const { return {}; }
std::string debug_list(const std::vector<ResolverError>&) { return "[]"; }
std::vector<OverridingError> FluentBundle::add_resource(ast::Resource) { return {}; }
const ast::Message* FluentBundle::get_message(std::string_view id) const {
    const auto it = messages_.find(id);
    return it == messages_.end() ? nullptr : &it->second;
}
const ast::Term* FluentBundle::get_term(std::string_view id) const {
    const auto it = terms_.find(id);
    return it == terms_.end() ? nullptr : &it->second;
}
std::string FluentBundle::format_pattern(const ast::Pattern&, const FluentArgs*, std::vector<ResolverError>&) const {
    return {};
}

}  // namespace phrasebook::fluent
