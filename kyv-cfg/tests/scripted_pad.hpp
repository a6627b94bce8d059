// A PIN pad inside the test process: it serves the pad's socket on a thread,
// writes down every request it gets, and answers PIN requests from a script.
// Tests that use it take the kyv_pinpad_socket lock.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kyv_pinpad/common/framed.hpp"
#include "kyv_pinpad/common/socket.hpp"
#include "kyv_pinpad/pinpad.hpp"

namespace kyv_cfg_test {

// The constructor binds the pad's socket and starts a thread running serve; the destructor wakes
// that thread through the stop pipe, joins it and removes the socket path. Connections are served
// one at a time on that thread, and they all draw answers from the same queue, in script order.
class ScriptedPad {
public:
    // One answer to a PIN request: a PIN (for a multiple request, with the
    // key of the chosen token), or no answer at all: the pad closes the
    // connection.
    struct Answer {
        // Empty means hang up: serve_connection closes the connection without sending a reply.
        std::optional<std::string> pin;
        // Sent only in a PinMultipleResponse; a single request ignores it.
        std::string key;
    };
    static Answer pin(std::string text, std::string key = {}) { return Answer{std::move(text), std::move(key)}; }
    static Answer hang_up() { return Answer{std::nullopt, {}}; }

    // The thread starts only after the socket and the pipe exist, so serve never polls a
    // descriptor that is not yet set.
    explicit ScriptedPad(std::vector<Answer> answers) : answers_(answers.begin(), answers.end()) {
        listener_ = support::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (kyv_pinpad::common::bind_socket_path(listener_.get()) != 0 || ::listen(listener_.get(), 8) != 0) {
            throw std::runtime_error("cannot serve the PIN pad socket");
        }
        // serve polls stop_[0]; any byte written to stop_[1] ends its loop.
        if (::pipe2(stop_, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        thread_ = std::thread([this] { serve(); });
    }
    ScriptedPad(const ScriptedPad&) = delete;
    ScriptedPad& operator=(const ScriptedPad&) = delete;
    ~ScriptedPad() {
        // The result of the write is ignored. join returns only once serve sees the stop, and
        // serve checks for it only between connections, so a connection that is still open keeps
        // the destructor waiting until the client closes it.
        [[maybe_unused]] const ssize_t n = ::write(stop_[1], "x", 1);
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
        ::unlink(kyv_pinpad::SOCKET_PATH);
    }

    // Every request so far, one line each: "connect", "PinSingleRequest
    // <label> <flags>", "PinMultipleRequest <key>=<label>/<flags>,..." (keys
    // sorted) or "InfoRequest <text>".
    std::vector<std::string> requests() const {
        // The mutex guards both requests_ and answers_, which the test thread and the server
        // thread share; the caller gets a copy.
        const std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    static std::string flags_text(const kyv_pinpad::TokenFlags& flags) {
        std::ostringstream out;
        // Lowercase hexadecimal with no padding: bits 5 give "0x5" and bits 255 give "0xff".
        out << "0x" << std::hex << flags.bits;
        return out.str();
    }

    void note(std::string line) {
        const std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(line));
    }

    // An exhausted script gives nullopt, which callers treat the same as hang_up.
    std::optional<Answer> next_answer() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (answers_.empty()) {
            return std::nullopt;
        }
        Answer answer = answers_.front();
        answers_.pop_front();
        return answer;
    }

    // Waits for the connection (or for the stop) and serves it to its end.
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
            // A failed poll, such as one interrupted by a signal, is simply retried.
            if (::poll(fds, 2, -1) < 0) {
                continue;
            }
            // The stop is checked before accept, so when both are ready the stop wins and the
            // pending connection is never served.
            if (fds[1].revents != 0) {
                return;
            }
            // A failed accept goes back to waiting.
            support::Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) {
                continue;
            }
            note("connect");
            // No other connection is accepted until this one ends.
            serve_connection(std::move(connection));
        }
    }

    void serve_connection(support::Fd connection) {
        namespace msg = kyv_pinpad::common::message;
        kyv_pinpad::common::FramedStream stream(std::move(connection));
        for (;;) {
            auto next = stream.next();
            // Either an empty result or an empty message ends the connection.
            if (!next || !*next) {
                return;
            }
            msg::Message& message = **next;
            if (const auto* single = message.get_if<msg::PinSingleRequest>()) {
                note("PinSingleRequest " + single->token.label + " " + flags_text(single->token.flags));
                const auto answer = next_answer();
                // The request is already noted. An exhausted script or a hang_up closes the
                // connection without a reply.
                if (!answer || !answer->pin) {
                    return;
                }
                if (!stream.send(msg::PinSingleResponse{support::SecretString(std::string(*answer->pin))})) {
                    return;
                }
            } else if (const auto* multiple = message.get_if<msg::PinMultipleRequest>()) {
                std::vector<std::string> entries;
                // Entries are sorted so the line does not depend on the order of tokens. For
                // example, "b=L2/0x1" and "a=L1/0x0" give "PinMultipleRequest a=L1/0x0,b=L2/0x1".
                for (const auto& [key, token] : multiple->tokens) {
                    entries.push_back(key + "=" + token.label + "/" + flags_text(token.flags));
                }
                std::sort(entries.begin(), entries.end());
                std::string line = "PinMultipleRequest";
                for (std::size_t i = 0; i < entries.size(); ++i) {
                    line += (i == 0 ? " " : ",") + entries[i];
                }
                note(line);
                const auto answer = next_answer();
                if (!answer || !answer->pin) {
                    return;
                }
                if (!stream.send(
                        msg::PinMultipleResponse{answer->key, support::SecretString(std::string(*answer->pin))})) {
                    return;
                }
            } else if (const auto* info = message.get_if<msg::InfoRequest>()) {
                note("InfoRequest " + info->text);
                // An info request is always acknowledged and takes no scripted answer.
                if (!stream.send(msg::InfoResponse{})) {
                    return;
                }
            } else {
                // Any other message is noted as "unexpected <name>" and ends the connection.
                note(std::string("unexpected ") + std::string(message.name()));
                return;
            }
        }
    }

    support::Fd listener_;
    // Both ends stay -1 until pipe2 fills in the read end [0] and the write end [1].
    int stop_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::deque<Answer> answers_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace kyv_cfg_test
