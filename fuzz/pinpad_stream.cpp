// The PIN pad's framed stream reader on a real socket pair: the peer sends
// the input in pieces whose sizes the input chooses, then closes. However
// the bytes are split, the reader yields the same messages and the same end
// as the frame decoder on the whole input at once.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "kyv_pinpad/common/codec.hpp"
#include "kyv_pinpad/common/framed.hpp"

namespace {

using namespace kyv_pinpad::common;

// One outcome in a comparable form: a message's name and fields, or an
// error's description and text, or the clean end.
struct Outcome {
    std::string text;
    bool operator==(const Outcome&) const = default;
};

std::string describe(const message::Message& m) {
    std::string out(m.name());
    if (const auto* x = m.get_if<message::PinMultipleRequest>()) {
        out += " " + std::to_string(x->tokens.size());
    } else if (const auto* y = m.get_if<message::PinMultipleResponse>()) {
        out += " " + y->key + "/" + std::string(y->pin.view());
    } else if (const auto* z = m.get_if<message::PinSingleRequest>()) {
        out += " " + z->token.label + "/" + std::to_string(z->token.flags.bits);
    } else if (const auto* w = m.get_if<message::PinSingleResponse>()) {
        out += " " + std::string(w->pin.view());
    } else if (const auto* v = m.get_if<message::InfoRequest>()) {
        out += " " + v->text;
    }
    return out;
}

std::vector<Outcome> whole(std::span<const std::uint8_t> bytes) {
    std::vector<Outcome> outcomes;
    ByteBuffer in;
    in.append(bytes);
    for (;;) {
        auto decoded = codec::MessageCodec::decode(in);
        if (!decoded) {
            outcomes.push_back({decoded.error().message()});
            return outcomes;
        }
        if (!decoded->has_value()) {
            // The peer closes here: between frames, or inside one.
            outcomes.push_back(
                {in.empty() ? "end" : codec::Error::io(support::IoError(0, "bytes remaining on stream")).message()});
            return outcomes;
        }
        outcomes.push_back({describe(**decoded)});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte seeds the sizes of the pieces; the rest is the stream.
    std::uint32_t state = data[0] * 2654435761U + 1U;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const std::vector<Outcome> expected = whole(bytes);

    int ends[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0);
    std::size_t sent = 0;
    bool closed = false;
    // The reader waits only when the socket is empty: send the next piece, or
    // close once everything is sent.
    auto feed = [&](int, short) -> support::Result<void, support::IoError> {
        FUZZ_CHECK(!closed);
        if (sent == bytes.size()) {
            ::close(ends[1]);
            closed = true;
            return {};
        }
        state = state * 1103515245U + 12345U;
        const std::size_t piece = std::min<std::size_t>(bytes.size() - sent, 1 + (state >> 16) % 97);
        const ssize_t n = ::send(ends[1], bytes.data() + sent, piece, MSG_NOSIGNAL);
        FUZZ_CHECK(n == static_cast<ssize_t>(piece));
        sent += piece;
        return {};
    };

    std::vector<Outcome> got;
    {
        FramedStream stream(support::Fd(ends[0]), feed);
        for (;;) {
            auto next = stream.next();
            if (!next) {
                kyv_fuzz::check_error_chain(next.error());
                got.push_back({next.error().message()});
                break;
            }
            if (!next->has_value()) {
                got.push_back({"end"});
                break;
            }
            got.push_back({describe(**next)});
            FUZZ_CHECK(got.size() <= expected.size());
        }
    }
    if (!closed) {
        ::close(ends[1]);
    }
    FUZZ_CHECK(got == expected);
    return 0;
}
