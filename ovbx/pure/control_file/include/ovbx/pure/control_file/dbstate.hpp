// The cluster state word of the control file.
#pragma once

#include <cstdint>
#include <string_view>

namespace ovbx::pure::control_file {

class DBState {
public:
    enum Value : std::int32_t {
        Startup = 0,
        Shutdowned = 1,
        ShutdownedInRecovery = 2,
        Shutdowning = 3,
        InCrashRecovery = 4,
        InArchiveRecovery = 5,
        InProduction = 6,
        // Any other stored value (7, 8, above 8, negative).
        Unknown = 8,
    };

    // Implicit, so that a state is written as its member name
    // (`DBState::InProduction`) wherever a DBState is expected.
    constexpr DBState(Value value) noexcept : value_(value) {}  // NOLINT(google-explicit-constructor)

    // The state of a stored word: 0 to 6 their members, anything else Unknown.
    static constexpr DBState from_raw(std::int32_t raw) noexcept {
        return raw >= 0 && raw <= 6 ? DBState(static_cast<Value>(raw)) : DBState(Unknown);
    }

    constexpr Value value() const noexcept { return value_; }

    // Shut down cleanly.
    constexpr bool is_normal_shutdown() const noexcept { return value_ == Shutdowned; }
    // Shut down, cleanly or while in recovery.
    constexpr bool is_shutdown() const noexcept { return value_ == Shutdowned || value_ == ShutdownedInRecovery; }
    // Running.
    constexpr bool is_active() const noexcept { return value_ == InProduction; }

    // The member name, e.g. "InProduction".
    std::string_view name() const noexcept;
    // The catalog message id of the state's name, e.g. "control_file__in_production".
    std::string_view message_id() const noexcept;

    friend constexpr bool operator==(DBState a, DBState b) noexcept { return a.value_ == b.value_; }

private:
    Value value_;
};

}  // namespace ovbx::pure::control_file
