// The plumbing of a module's error type, written once. A module lists its
// members in a table (name, display text, debug form) and keeps only the
// fields its texts show; ModuleError turns the table into the support::Error
// interface:
//
//   class Error final : public support::ModuleError<Error> {
//   public:
//       static constexpr std::string_view kTypeName = "Error";
//       enum class Kind { ReadKey, WrongKeyLen, SaveKey };
//       static Error read_key(support::IoError source) { return Error(Kind::ReadKey, std::move(source)); }
//       ...
//   private:
//       friend ModuleError;
//       using ModuleError::ModuleError;
//       static const Members kMembers;
//   };
//
//   const Error::Members Error::kMembers = {
//       {.name = "ReadKey", .text = "Cannot read key", .form = support::DebugForm::Struct},
//       {.name = "WrongKeyLen", .message = [](const Error& e) { ... }, ...},
//       {.name = "SaveKey", .text = "Cannot save key to", .form = support::DebugForm::Struct,
//        .text_shows_path = true},
//   };
//
// The table holds one row per enumerator of Kind, in its order, each row
// named after its enumerator; a table that does not is refused at compile
// time. The common case of a member, a file path and the cause of the failure
// (what LLVM calls a FileError), is carried here too: path() and the "path"
// field (or the name the member gives it).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/debug.hpp"
#include "support/error.hpp"
#include "support/text.hpp"

namespace support {

// How a member shows in its debug form.
enum class DebugForm {
    Unit,    // Name
    Struct,  // Name { path: "...", field: value, source: <cause> }
    Tuple,   // Name(value, ..., <cause>)
};

// One member of a module's error type `E`.
template <class E>
struct ErrorMember {
    // The member name, its enumerator's, shown by the debug form and the
    // description.
    std::string_view name;
    // A fixed display text, followed by ": " and the cause's message where the
    // member shows its cause (shows_cause); an empty text shows the cause's
    // message alone.
    std::string_view text = {};
    // Builds the display text instead, for texts that show fields.
    std::string (*message)(const E&) = nullptr;
    DebugForm form = DebugForm::Unit;
    // The member's own fields in the debug form (after the path, before the
    // cause); null: none.
    DebugFields (*fields)(const E&) = nullptr;
    // The name of the path's field in the debug form.
    std::string_view path_name = "path";
    // The fixed text is followed by a space and the path, shown lossily,
    // before the cause: "Cannot create /d: <cause>".
    bool text_shows_path = false;
    // The name the debug form starts with, where it is not the member name
    // (an error type of one member shows its type name); empty: the name.
    std::string_view debug_name = {};
    // The fixed text is followed by ": " and the cause's message. Without,
    // the text stands alone and the cause shows only in the chain.
    bool shows_cause = true;
};

namespace detail {

// How the compiler spells the template argument `V`, a value of an
// enumeration: its qualified enumerator ("ns::Kind::Name", where a scope may
// be spelt "(anonymous namespace)"), or a cast such as "(ns::Kind)7" when no
// enumerator has that value.
template <auto V>
consteval std::string_view spelling() {
    // g++: "... spelling() [with auto V = ns::Kind::Name; std::string_view = ...]"
    // clang: "... spelling() [V = ns::Kind::Name]"
    const std::string_view function = __PRETTY_FUNCTION__;
    const std::string_view marker = "V = ";
    const std::size_t start = function.find(marker) + marker.size();
    return function.substr(start, function.find_first_of(";]", start) - start);
}

// The name of the enumerator whose value is `V`, unqualified; empty when no
// enumerator has that value.
template <auto V>
consteval std::string_view enumerator_name() {
    const std::string_view text = spelling<V>();
    if (text.empty()) {
        return {};
    }
    if (text.front() == '(') {
        // A cast, "(type)number", unless the parenthesis closes a scope name.
        std::size_t depth = 0;
        std::size_t close = 0;
        for (; close < text.size(); ++close) {
            if (text[close] == '(') {
                ++depth;
            } else if (text[close] == ')' && --depth == 0) {
                break;
            }
        }
        if (!text.substr(close + 1).starts_with("::")) {
            return {};
        }
    }
    const std::size_t colons = text.rfind("::");
    return colons == std::string_view::npos ? text : text.substr(colons + 2);
}

// How many enumerators `Kind` has, counting from value 0 to the first gap.
template <class Kind, std::size_t First = 0>
consteval std::size_t enumerator_count() {
    if constexpr (enumerator_name<static_cast<Kind>(First)>().empty()) {
        return First;
    } else {
        return enumerator_count<Kind, First + 1>();
    }
}

template <class Kind, std::size_t... Values>
consteval std::array<std::string_view, sizeof...(Values)> enumerator_names(std::index_sequence<Values...>) {
    return {enumerator_name<static_cast<Kind>(Values)>()...};
}

// Called, in a table that does not follow its enumeration, where the
// compiler stops: not constexpr, so the error names it.
inline void member_table_lists_another_number_of_rows_than_kind_has_enumerators() {}
inline void member_table_row_is_not_named_after_the_enumerator_of_its_position(std::size_t /*row*/) {}

}  // namespace detail

// The member table of a module's error type `E`: row i describes the member
// whose E::Kind has value i. Built only at compile time, from one row per
// enumerator in the enumeration's order, each named after its enumerator.
template <class E>
class ErrorTable {
public:
    using Kind = typename E::Kind;
    static constexpr std::size_t kSize = detail::enumerator_count<Kind>();

    consteval ErrorTable(std::initializer_list<ErrorMember<E>> rows) {  // NOLINT(google-explicit-constructor)
        constexpr auto kNames = detail::enumerator_names<Kind>(std::make_index_sequence<kSize>());
        if (rows.size() != kSize) {
            detail::member_table_lists_another_number_of_rows_than_kind_has_enumerators();
        }
        std::size_t row = 0;
        for (const ErrorMember<E>& member : rows) {
            if (member.name != kNames[row]) {
                detail::member_table_row_is_not_named_after_the_enumerator_of_its_position(row);
            }
            rows_[row++] = member;
        }
    }

    const ErrorMember<E>& operator[](Kind kind) const noexcept { return rows_[static_cast<std::size_t>(kind)]; }

private:
    std::array<ErrorMember<E>, kSize> rows_{};
};

template <class E>
class ModuleError : public Error {
public:
    using Member = ErrorMember<E>;
    using Members = ErrorTable<E>;

    // The member, as the module's enumeration E::Kind.
    auto kind() const noexcept { return static_cast<typename E::Kind>(member_); }

    // The file that the failure is about, for the members that name one.
    const std::filesystem::path* path() const noexcept { return path_ ? &*path_ : nullptr; }

    std::string message() const override {
        const Member& m = member();
        if (m.message != nullptr) {
            return m.message(self());
        }
        if (m.text.empty()) {
            return cause_message();
        }
        std::string out(m.text);
        if (m.text_shows_path && path_) {
            out += ' ';
            out += lossy_path(*path_);
        }
        if (cause_ && m.shows_cause) {
            out += ": ";
            out += cause_->message();
        }
        return out;
    }

    const Error* source() const override { return cause_.get(); }

    std::string debug() const override {
        const Member& m = member();
        const std::string_view name = m.debug_name.empty() ? m.name : m.debug_name;
        if (m.form == DebugForm::Unit) {
            return std::string(name);
        }
        DebugFields fields;
        if (path_) {
            fields.push_back({m.path_name, debug_path(*path_)});
        }
        if (m.fields != nullptr) {
            for (auto& field : m.fields(self())) {
                fields.push_back(std::move(field));
            }
        }
        if (cause_) {
            fields.push_back({"source", cause_->debug()});
        }
        return m.form == DebugForm::Struct ? debug_struct(name, fields) : debug_tuple(name, fields);
    }

    std::string description() const override { return std::string(E::kTypeName) + " :: " + std::string(member().name); }

protected:
    template <class Kind>
    explicit ModuleError(Kind kind) noexcept : member_(static_cast<std::size_t>(kind)) {}

    template <class Kind, std::derived_from<Error> Cause>
    ModuleError(Kind kind, Cause cause)
        : member_(static_cast<std::size_t>(kind)), cause_(std::make_shared<const Cause>(std::move(cause))) {}

    template <class Kind>
    ModuleError(Kind kind, std::shared_ptr<const Error> cause)
        : member_(static_cast<std::size_t>(kind)), cause_(std::move(cause)) {}

    template <class Kind>
    ModuleError(Kind kind, std::filesystem::path path)
        : member_(static_cast<std::size_t>(kind)), path_(std::move(path)) {}

    template <class Kind, std::derived_from<Error> Cause>
    ModuleError(Kind kind, std::filesystem::path path, Cause cause)
        : member_(static_cast<std::size_t>(kind)),
          path_(std::move(path)),
          cause_(std::make_shared<const Cause>(std::move(cause))) {}

    // The cause's message; empty without a cause.
    std::string cause_message() const { return cause_ ? cause_->message() : std::string(); }

private:
    const E& self() const noexcept { return static_cast<const E&>(*this); }
    const Member& member() const noexcept { return E::kMembers[kind()]; }

    std::size_t member_;
    std::optional<std::filesystem::path> path_;
    std::shared_ptr<const Error> cause_;
};

}  // namespace support
