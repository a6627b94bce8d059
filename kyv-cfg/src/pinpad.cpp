#include "kyv_cfg/pinpad.hpp"

#include <mutex>
#include <string>

namespace kyv_cfg::pinpad {

const Error::Members Error::kMembers = {
    {.name = "Connect", .text = "Could not connect to kyv_pinpad", .form = support::DebugForm::Struct},
    {.name = "AskPin", .text = "Could not ask pin", .form = support::DebugForm::Struct},
    {.name = "ShowInfo", .text = "Could not show info on pinpad", .form = support::DebugForm::Struct},
    {.name = "CreateRuntime",
     .message =
         [](const Error& e) {
             return std::string("Could not create ") + kRuntimeName + " runtime: " + e.cause_message();
         },
     .form = support::DebugForm::Struct},
    {.name = "Lock",
     .message = [](const Error&) { return std::string("Could not lock ") + kRuntimeName + " runtime"; }},
    {.name = "NoPinReturned", .text = "No pin returned"},
    {.name = "WrongPin", .text = "Wrong PIN"},
};

// ---------------------------------------------------------------------------
// The runtime slot

namespace {

struct RuntimeSlot {
    std::mutex mutex;
    // Set when an exchange ended by an exception while it held the slot.
    bool poisoned = false;
    std::optional<Runtime> runtime;
};

// Created on first use, kept until the process ends.
RuntimeSlot& runtime_slot() {
    static RuntimeSlot slot;
    return slot;
}

// Runs one exchange on the slot, holding its lock for the whole exchange
// (also while the operator types).
template <class T, class Exchange>
support::Result<T, Error> on_runtime(Exchange&& exchange) {
    RuntimeSlot& slot = runtime_slot();
    const std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.poisoned) {
        return support::unexpected(Error::lock());
    }
    if (!slot.runtime) {
        auto runtime = init_runtime();
        if (!runtime) {
            return support::unexpected(std::move(runtime).error());
        }
        slot.runtime.emplace(*runtime);
    }
    try {
        return exchange();
    } catch (...) {
        slot.poisoned = true;
        throw;
    }
}

// The protocol's description of a token: its label and its user-PIN bits.
kyv_pinpad::TokenInfo pad_token_info(const cryptoki::TokenInfo& token) {
    const auto bits = static_cast<std::uint32_t>(token.flags & kyv_pinpad::TokenFlags::kPinStateMask);
    return kyv_pinpad::TokenInfo(token.label, kyv_pinpad::TokenFlags{bits});
}

// An empty PIN means none.
Pin optional_pin(support::SecretString pin) {
    if (pin.empty()) {
        return std::nullopt;
    }
    return Pin(std::move(pin));
}

// One login with `pin` on `slot_id`; the session is released (logged out)
// before this returns. The token's error does not matter, only the outcome.
bool login_succeeds(const Cryptoki& ctx, std::uint64_t slot_id, const Pin& pin) {
    return ctx.open_user_session(slot_id, pin).has_value();
}

constexpr int kAttempts = 3;

}  // namespace

support::Result<Runtime, Error> init_runtime() { return Runtime{}; }

support::Result<kyv_pinpad::PinPad, Error> with_runtime() {
    return on_runtime<kyv_pinpad::PinPad>(
        []() { return kyv_pinpad::PinPad::connect_or_cli().transform_error(Error::connect); });
}

support::Result<void, Error> show_wrong_pin_error(kyv_pinpad::PinPad& pinpad) {
    return on_runtime<void>([&]() { return pinpad.show_info("Entered wrong PIN").transform_error(Error::show_info); });
}

support::Result<Pin, Error> ask_pin(const cryptoki::TokenInfo& token, const Cryptoki& ctx,
                                    const std::uint64_t& slot_id) {
    // Released, which stops a pad that this call started, on every way out.
    auto pad = with_runtime();
    if (!pad) {
        return support::unexpected(std::move(pad).error());
    }
    // The flags read before the first attempt serve all three.
    const kyv_pinpad::TokenInfo request = pad_token_info(token);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto typed = on_runtime<std::optional<support::SecretString>>(
            [&]() { return pad->request_pin_for_token(request).transform_error(Error::ask_pin); });
        if (!typed) {
            return support::unexpected(std::move(typed).error());
        }
        std::optional<support::SecretString>& typed_pin = *typed;
        if (!typed_pin) {
            return support::unexpected(Error::no_pin_returned());
        }
        Pin pin = optional_pin(std::move(*typed_pin));
        if (login_succeeds(ctx, slot_id, pin)) {
            return pin;
        }
        if (auto shown = show_wrong_pin_error(*pad); !shown) {
            return support::unexpected(std::move(shown).error());
        }
    }
    return support::unexpected(Error::wrong_pin());
}

support::Result<std::pair<std::string, Pin>, Error> ask_pin_for_tokens(const ConnectedTokens& tokens,
                                                                       const Cryptoki& ctx) {
    auto pad = with_runtime();
    if (!pad) {
        return support::unexpected(std::move(pad).error());
    }
    kyv_pinpad::TokenMap request;
    for (const auto& [serial, token] : tokens) {
        request.emplace(serial, pad_token_info(*token));
    }
    using Answer = std::optional<std::pair<std::string, support::SecretString>>;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto answer =
            on_runtime<Answer>([&]() { return pad->request_pin_for_tokens(request).transform_error(Error::ask_pin); });
        if (!answer) {
            return support::unexpected(std::move(answer).error());
        }
        Answer& typed = *answer;
        if (!typed) {
            return support::unexpected(Error::no_pin_returned());
        }
        std::string serial = std::move(typed->first);
        Pin pin = optional_pin(std::move(typed->second));
        // A key that names no listed token counts as a failed attempt.
        const auto token = tokens.find(serial);
        if (token != tokens.end() && login_succeeds(ctx, token->second->slot_id, pin)) {
            return std::pair<std::string, Pin>(std::move(serial), std::move(pin));
        }
        if (auto shown = show_wrong_pin_error(*pad); !shown) {
            return support::unexpected(std::move(shown).error());
        }
    }
    return support::unexpected(Error::wrong_pin());
}

}  // namespace kyv_cfg::pinpad
