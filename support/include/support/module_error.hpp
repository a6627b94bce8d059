// The plumbing of a module's error type, written once. A module lists its
// members in a table (name, display text, debug form) and keeps only the
// fields its texts show; ModuleError turns the table into the support::Error
// interface:
//
//   class Error final : public support::ModuleError<Error> {
//   public:
//       static constexpr std::string_view kTypeName = "Error";
//       enum class Kind { ReadKey, WrongKeyLen };
//       static Error read_key(support::IoError source) { return Error(Kind::ReadKey, std::move(source)); }
//       ...
//   private:
//       friend ModuleError;
//       using ModuleError::ModuleError;
//       static const Member kMembers[];  // one per Kind, in its order
//   };
//
//   const Error::Member Error::kMembers[] = {
//       {.name = "ReadKey", .text = "Cannot read key", .form = support::DebugForm::Struct},
//       {.name = "WrongKeyLen", .message = [](const Error& e) { ... }, ...},
//       {.name = "SaveKey", .text = "Cannot save key to", .form = support::DebugForm::Struct,
//        .text_shows_path = true},
//   };
//
// The common case of a member, a file path and the cause of the failure (what
// LLVM calls a FileError), is carried here too: path() and the "path" field
// (or the name the member gives it).
#pragma once

#include <concepts>
#include <cstddef>
#include <filesystem>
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
    // The member name, shown by the debug form and the description.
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

template <class E>
class ModuleError : public Error {
public:
    using Member = ErrorMember<E>;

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
    const Member& member() const noexcept { return E::kMembers[member_]; }

    std::size_t member_;
    std::optional<std::filesystem::path> path_;
    std::shared_ptr<const Error> cause_;
};

}  // namespace support
