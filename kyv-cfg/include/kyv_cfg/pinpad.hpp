// Token PINs from the operator through the PIN pad (kyv_pinpad), proved by a
// login to the token, asked again after a wrong PIN (three attempts in all).
//
// The PIN pad client makes blocking calls, so the process-wide runtime slot
// on which every PIN pad exchange runs is a mutex-guarded slot holding a
// "blocking runtime": the exchange runs on the calling thread while the lock
// is held, so exchanges of one process never overlap. Creating that runtime
// cannot fail, so CreateRuntime is never raised; Lock is raised when an
// earlier exchange ended by an exception while it held the slot.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kyv_cfg/cryptoki.hpp"
#include "kyv_pinpad/pinpad.hpp"
#include "support/module_error.hpp"
#include "support/result.hpp"
#include "support/secure.hpp"

namespace kyv_cfg::pinpad {

// kyv_cfg::pinpad::Error
class Error final : public support::ModuleError<Error> {
public:
    static constexpr std::string_view kTypeName = "Error";
    enum class Kind {
        Connect,        // source: kyv_pinpad::Error
        AskPin,         // source: kyv_pinpad::Error
        ShowInfo,       // source: kyv_pinpad::Error
        CreateRuntime,  // source: I/O error
        Lock,           // no fields
        NoPinReturned,  // no fields
        WrongPin,       // no fields
    };

    static Error connect(kyv_pinpad::Error source) { return Error(Kind::Connect, std::move(source)); }
    static Error ask_pin(kyv_pinpad::Error source) { return Error(Kind::AskPin, std::move(source)); }
    static Error show_info(kyv_pinpad::Error source) { return Error(Kind::ShowInfo, std::move(source)); }
    static Error create_runtime(support::IoError source) { return Error(Kind::CreateRuntime, std::move(source)); }
    static Error lock() { return Error(Kind::Lock); }
    static Error no_pin_returned() { return Error(Kind::NoPinReturned); }
    static Error wrong_pin() { return Error(Kind::WrongPin); }

private:
    friend ModuleError;
    static const Members kMembers;
    using ModuleError::ModuleError;
};

// The name of the runtime in the CreateRuntime and Lock messages.
inline constexpr const char* kRuntimeName = "blocking";

// A token's PIN: absent when the operator typed an empty PIN.
using Pin = std::optional<support::SecretString>;

// The runtime of the slot: PIN pad exchanges run as blocking calls on the
// thread that holds the slot.
class Runtime {};

support::Result<Runtime, Error> init_runtime();

// Connects to a running PIN pad or starts one (Connect).
support::Result<kyv_pinpad::PinPad, Error> with_runtime();

// Shows "Entered wrong PIN" on the pad (ShowInfo).
support::Result<void, Error> show_wrong_pin_error(kyv_pinpad::PinPad& pinpad);

// Asks the operator for the PIN of `token`, proves it by opening a user
// session on `slot_id` and logging in (then out again), and asks again after a
// failed login, three attempts in all (WrongPin). A pad that gives no PIN ends
// the request at once (NoPinReturned). The pad is connected (or started) for
// this call and released at its end.
support::Result<Pin, Error> ask_pin(const cryptoki::TokenInfo& token, const Cryptoki& ctx,
                                    const std::uint64_t& slot_id);

// Connected tokens by serial number.
using ConnectedTokens = std::map<std::string, const cryptoki::TokenInfo*>;

// Lets the operator choose one of `tokens` and enter its PIN, proved as in
// ask_pin; returns the chosen serial number and the PIN.
support::Result<std::pair<std::string, Pin>, Error> ask_pin_for_tokens(const ConnectedTokens& tokens,
                                                                       const Cryptoki& ctx);

}  // namespace kyv_cfg::pinpad
