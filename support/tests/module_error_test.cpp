/*
 * Tests ModuleError through ProbeError, one member per shape of table row. Each factory builds an
 * error from a Kind plus an optional path and cause, and kMembers gives each Kind its name,
 * message text or function, debug form, extra fields, path name and whether the text shows path
 * and cause. The first test checks message, debug form and description for every row, the second
 * checks kind, source, path and typed cause access, including copies sharing a cause.
 */
#include "support/module_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/text.hpp"

namespace {

// A module error with one member of each shape the table offers.
class ProbeError final : public support::ModuleError<ProbeError> {
public:
    static constexpr std::string_view kTypeName = "ProbeError";
    // kMembers lists one row per Kind, in this order and with these names, as the table check file
    // shows for each wrong table.
    enum class Kind { Bare, Wrapped, CauseAlone, Sized, Pair, InFile, InDir, Whole, Hidden, HiddenInDir };

    static ProbeError bare() { return ProbeError(Kind::Bare); }
    static ProbeError wrapped(support::IoError cause) { return ProbeError(Kind::Wrapped, std::move(cause)); }
    static ProbeError cause_alone(support::IoError cause) { return ProbeError(Kind::CauseAlone, std::move(cause)); }
    // The inherited constructors take only kind, path and cause, so size_ is set afterwards.
    static ProbeError sized(int size) {
        ProbeError e(Kind::Sized);
        e.size_ = size;
        return e;
    }
    static ProbeError pair(int size, support::IoError cause) {
        ProbeError e(Kind::Pair, std::move(cause));
        e.size_ = size;
        return e;
    }
    // The cause here is another ProbeError, so io_error stays null while source() is set.
    static ProbeError in_file(std::filesystem::path path, ProbeError cause) {
        return ProbeError(Kind::InFile, std::move(path), std::move(cause));
    }
    static ProbeError in_dir(std::filesystem::path dir, support::IoError cause) {
        return ProbeError(Kind::InDir, std::move(dir), std::move(cause));
    }
    static ProbeError whole(int size) {
        ProbeError e(Kind::Whole);
        e.size_ = size;
        return e;
    }
    static ProbeError hidden(support::IoError cause) { return ProbeError(Kind::Hidden, std::move(cause)); }
    static ProbeError hidden_in_dir(std::filesystem::path dir, support::IoError cause) {
        return ProbeError(Kind::HiddenInDir, std::move(dir), std::move(cause));
    }

    int size() const noexcept { return size_; }
    // Null when there is no cause or the cause is of another type.
    const support::IoError* io_error() const noexcept { return source_as<support::IoError>(); }

private:
    // The friendship lets ModuleError read the private table and call the constructors.
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;

    int size_ = 0;
};

// Extra debug fields: a Struct row shows "size: 7", a Tuple row just "3".
support::DebugFields size_field(const ProbeError& e) { return {{"size", std::to_string(e.size())}}; }

// Worked forms: Wrapped gives its text, ": " and the cause's message; CauseAlone has no text, so
// its message is the cause's; InDir names its path "dir" and shows it in the text; Whole prints
// debug_name in place of its own name; Hidden drops the cause from the message but keeps it in the
// debug form.
const ProbeError::Members ProbeError::kMembers = {
    {.name = "Bare", .text = "Nothing works"},
    {.name = "Wrapped", .text = "Cannot probe", .form = support::DebugForm::Struct},
    {.name = "CauseAlone", .form = support::DebugForm::Tuple},
    {.name = "Sized",
     .message = [](const ProbeError& e) { return "Size " + std::to_string(e.size()) + " is wrong"; },
     .form = support::DebugForm::Struct,
     .fields = size_field},
    {.name = "Pair", .text = "Cannot pair", .form = support::DebugForm::Tuple, .fields = size_field},
    {.name = "InFile",
     .message = [](const ProbeError& e) { return "Cannot use " + support::lossy_path(*e.path()); },
     .form = support::DebugForm::Struct},
    {.name = "InDir",
     .text = "Cannot list",
     .form = support::DebugForm::Struct,
     .path_name = "dir",
     .text_shows_path = true},
    {.name = "Whole",
     .message = [](const ProbeError& e) { return "Whole " + std::to_string(e.size()); },
     .form = support::DebugForm::Struct,
     .fields = size_field,
     .debug_name = "ProbeError"},
    {.name = "Hidden", .text = "Cannot hide", .form = support::DebugForm::Tuple, .shows_cause = false},
    {.name = "HiddenInDir",
     .text = "Cannot hide in",
     .form = support::DebugForm::Tuple,
     .text_shows_path = true,
     .shows_cause = false},
};

TEST(ModuleError, TurnsTheTableIntoTheErrorInterface) {
    const support::IoError eof = support::IoError::unexpected_eof();
    struct Case {
        ProbeError error;
        std::string message;
        std::string debug;
        std::string description;
    };
    // The non-text byte in each path comes out replaced the same way in message and debug form.
    const Case cases[] = {
        {ProbeError::bare(), "Nothing works", "Bare", "ProbeError :: Bare"},
        {ProbeError::wrapped(eof), "Cannot probe: failed to fill whole buffer",
         "Wrapped { source: Os { code: 0, message: \"failed to fill whole buffer\" } }", "ProbeError :: Wrapped"},
        {ProbeError::cause_alone(eof), "failed to fill whole buffer",
         "CauseAlone(Os { code: 0, message: \"failed to fill whole buffer\" })", "ProbeError :: CauseAlone"},
        {ProbeError::sized(7), "Size 7 is wrong", "Sized { size: 7 }", "ProbeError :: Sized"},
        {ProbeError::pair(3, eof), "Cannot pair: failed to fill whole buffer",
         "Pair(3, Os { code: 0, message: \"failed to fill whole buffer\" })", "ProbeError :: Pair"},
        {ProbeError::in_file("/d/\xff", ProbeError::bare()), "Cannot use /d/\xEF\xBF\xBD",
         "InFile { path: \"/d/\xEF\xBF\xBD\", source: Bare }", "ProbeError :: InFile"},
        {ProbeError::in_dir("/d\xff", eof), "Cannot list /d\xEF\xBF\xBD: failed to fill whole buffer",
         "InDir { dir: \"/d\xEF\xBF\xBD\", source: Os { code: 0, message: \"failed to fill whole buffer\" } }",
         "ProbeError :: InDir"},
        {ProbeError::whole(2), "Whole 2", "ProbeError { size: 2 }", "ProbeError :: Whole"},
        // The cause is left to the chain, but stays in the debug form.
        {ProbeError::hidden(eof), "Cannot hide", "Hidden(Os { code: 0, message: \"failed to fill whole buffer\" })",
         "ProbeError :: Hidden"},
        {ProbeError::hidden_in_dir("/d\xff", eof), "Cannot hide in /d\xEF\xBF\xBD",
         "HiddenInDir(\"/d\xEF\xBF\xBD\", Os { code: 0, message: \"failed to fill whole buffer\" })",
         "ProbeError :: HiddenInDir"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.description(), c.description);
    }
}

TEST(ModuleError, KindCauseAndPath) {
    const auto wrapped = ProbeError::wrapped(support::IoError(EACCES));
    EXPECT_EQ(wrapped.kind(), ProbeError::Kind::Wrapped);
    const support::IoError* io = wrapped.io_error();
    EXPECT_EQ(io != nullptr ? io->code() : -1, EACCES);
    // source() and the typed view point at the same cause.
    EXPECT_EQ(wrapped.source(), wrapped.io_error());
    EXPECT_EQ(wrapped.path(), nullptr);

    const auto bare = ProbeError::bare();
    EXPECT_EQ(bare.source(), nullptr);
    EXPECT_EQ(bare.io_error(), nullptr);

    // A cause that the text does not show is still the error's cause.
    const auto hidden = ProbeError::hidden(support::IoError(ENOSPC));
    ASSERT_NE(hidden.io_error(), nullptr);
    EXPECT_EQ(hidden.io_error()->code(), ENOSPC);

    // A copy shares the cause, which lives as long as any copy.
    const support::Error* cause = nullptr;
    // The copy is made in an inner scope, so after that scope only the copy keeps the shared cause
    // alive.
    ProbeError copy = ProbeError::bare();
    {
        const auto in_file = ProbeError::in_file("/k", ProbeError::sized(1));
        copy = in_file;
        cause = in_file.source();
        ASSERT_NE(in_file.path(), nullptr);
        EXPECT_EQ(*in_file.path(), "/k");
        // Not an IoError: the typed view is empty.
        EXPECT_EQ(in_file.io_error(), nullptr);
    }
    EXPECT_EQ(copy.kind(), ProbeError::Kind::InFile);
    EXPECT_EQ(copy.source(), cause);
    EXPECT_EQ(copy.source()->message(), "Size 1 is wrong");
}

}  // namespace
