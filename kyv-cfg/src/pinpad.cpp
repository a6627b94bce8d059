#include "kyv_cfg/pinpad.hpp"

#include <mutex>

#include "debug_format.hpp"

namespace kyv_cfg::pinpad {

namespace {

std::string_view member_name(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::Connect:
            return "Connect";
        case Error::Kind::AskPin:
            return "AskPin";
        case Error::Kind::ShowInfo:
            return "ShowInfo";
        case Error::Kind::CreateRuntime:
            return "CreateRuntime";
        case Error::Kind::Lock:
            return "Lock";
        case Error::Kind::NoPinReturned:
            return "NoPinReturned";
        case Error::Kind::WrongPin:
            return "WrongPin";
    }
    return "?";
}

template <class T>
std::shared_ptr<const support::Error> share(T source) {
    return std::make_shared<const T>(std::move(source));
}

}  // namespace

Error Error::connect(kyv_pinpad::Error source) {
    return Error(Kind::Connect, share(std::move(source)));
}

Error Error::ask_pin(kyv_pinpad::Error source) {
    return Error(Kind::AskPin, share(std::move(source)));
}

Error Error::show_info(kyv_pinpad::Error source) {
    return Error(Kind::ShowInfo, share(std::move(source)));
}

Error Error::create_runtime(support::IoError source) {
    return Error(Kind::CreateRuntime, share(std::move(source)));
}

Error Error::lock() {
    return Error(Kind::Lock);
}

Error Error::no_pin_returned() {
    return Error(Kind::NoPinReturned);
}

Error Error::wrong_pin() {
    return Error(Kind::WrongPin);
}

std::string Error::message() const {
    const std::string cause = detail::source_message(source_.get());
    switch (kind_) {
        case Kind::Connect:
            return "Could not connect to kyv_pinpad: " + cause;
        case Kind::AskPin:
            return "Could not ask pin: " + cause;
        case Kind::ShowInfo:
            return "Could not show info on pinpad: " + cause;
        case Kind::CreateRuntime:
            return std::string("Could not create ") + kRuntimeName + " runtime: " + cause;
        case Kind::Lock:
            return std::string("Could not lock ") + kRuntimeName + " runtime";
        case Kind::NoPinReturned:
            return "No pin returned";
        case Kind::WrongPin:
            return "Wrong PIN";
    }
    return {};
}

std::string Error::debug() const {
    const std::string_view name = member_name(kind_);
    if (source_ == nullptr) {
        return std::string(name);
    }
    return detail::debug_struct(name, {{"source", detail::debug_source(source_.get())}});
}

std::string Error::description() const {
    return "Error :: " + std::string(member_name(kind_));
}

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
    const auto bits = static_cast<std::uint32_t>(token.flags & kyv_pinpad::TokenFlags::PIN_STATE_MASK);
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

support::Result<Runtime, Error> init_runtime() {
    return Runtime{};
}

support::Result<kyv_pinpad::PinPad, Error> with_runtime() {
    return on_runtime<kyv_pinpad::PinPad>([]() -> support::Result<kyv_pinpad::PinPad, Error> {
        auto pad = kyv_pinpad::PinPad::connect_or_cli();
        if (!pad) {
            return support::unexpected(Error::connect(std::move(pad).error()));
        }
        return std::move(pad).value();
    });
}

support::Result<void, Error> show_wrong_pin_error(kyv_pinpad::PinPad& pinpad) {
    return on_runtime<void>([&]() -> support::Result<void, Error> {
        if (auto shown = pinpad.show_info("Entered wrong PIN"); !shown) {
            return support::unexpected(Error::show_info(std::move(shown).error()));
        }
        return {};
    });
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
            [&]() -> support::Result<std::optional<support::SecretString>, Error> {
                auto answer = pad->request_pin_for_token(request);
                if (!answer) {
                    return support::unexpected(Error::ask_pin(std::move(answer).error()));
                }
                return std::move(answer).value();
            });
        if (!typed) {
            return support::unexpected(std::move(typed).error());
        }
        if (!*typed) {
            return support::unexpected(Error::no_pin_returned());
        }
        Pin pin = optional_pin(std::move(**typed));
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
        auto answer = on_runtime<Answer>([&]() -> support::Result<Answer, Error> {
            auto chosen = pad->request_pin_for_tokens(request);
            if (!chosen) {
                return support::unexpected(Error::ask_pin(std::move(chosen).error()));
            }
            return std::move(chosen).value();
        });
        if (!answer) {
            return support::unexpected(std::move(answer).error());
        }
        if (!*answer) {
            return support::unexpected(Error::no_pin_returned());
        }
        std::string serial = std::move((*answer)->first);
        Pin pin = optional_pin(std::move((*answer)->second));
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
