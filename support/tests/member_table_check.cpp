// Compiled by the tests, never built into a program: the member table of an
// error type, complete, or written wrong in the way that a KYV_TABLE_* macro
// names. Each wrong table must be refused by the compiler.
#include "support/module_error.hpp"

namespace {

class CheckedError final : public support::ModuleError<CheckedError> {
public:
    static constexpr std::string_view kTypeName = "CheckedError";
    enum class Kind { First, Second, Third };

private:
    friend ModuleError;
    static const Members kMembers;
};

const CheckedError::Members CheckedError::kMembers = {
#if defined(KYV_TABLE_ROW_MISSING)
    {.name = "First"},
    {.name = "Second", .text = "second"},
#elif defined(KYV_TABLE_ROW_TOO_MANY)
    {.name = "First"},
    {.name = "Second", .text = "second"},
    {.name = "Third"},
    {.name = "Fourth"},
#elif defined(KYV_TABLE_ROWS_SWAPPED)
    {.name = "First"},
    {.name = "Third"},
    {.name = "Second", .text = "second"},
#elif defined(KYV_TABLE_ROW_MISNAMED)
    {.name = "First"},
    {.name = "Second", .text = "second"},
    {.name = "Thrid"},
#else
    {.name = "First"},
    {.name = "Second", .text = "second"},
    {.name = "Third"},
#endif
};

}  // namespace
