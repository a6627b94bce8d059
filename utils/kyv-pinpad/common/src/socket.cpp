#include "kyv_pinpad/common/socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/fs.hpp"

namespace kyv_pinpad::common {

using support::IoError;
using support::Result;
using support::unexpected;

namespace {

sockaddr_un socket_address() noexcept {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static_assert(sizeof SOCKET_PATH <= sizeof address.sun_path);
    std::memcpy(address.sun_path, SOCKET_PATH, sizeof SOCKET_PATH);
    return address;
}

// A pad binds its socket and listens on it a moment later; in between,
// connecting is refused too. A socket that still refuses after this pause is
// taken for a leftover.
constexpr std::chrono::milliseconds kListenGrace{50};

// Connecting to SOCKET_PATH is refused: nobody listens on the socket there.
// Any other outcome (a connection, a full listen queue, no permission) is not
// a refusal. A pad that accepts this probe sees a client that leaves at once.
bool connection_refused() noexcept {
    const support::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe) {
        return false;
    }
    return connect_socket_path(probe.get()) != 0 && errno == ECONNREFUSED;
}

bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

bool remove_stale_socket() noexcept {
    struct stat found {};
    if (::lstat(SOCKET_PATH, &found) != 0 || !S_ISSOCK(found.st_mode)) {
        return false;
    }
    if (found.st_uid != ::geteuid() && found.st_uid != 0) {
        return false;
    }
    // Twice, the second time after a pause, and each time the file must still
    // be the one looked at: another pad or client may have replaced it
    // meanwhile, and its new socket must not be removed.
    for (int round = 0; round < 2; ++round) {
        if (round != 0) {
            std::this_thread::sleep_for(kListenGrace);
        }
        if (!connection_refused()) {
            return false;
        }
        struct stat now {};
        if (::lstat(SOCKET_PATH, &now) != 0 || !same_file(found, now)) {
            return false;
        }
    }
    return ::unlink(SOCKET_PATH) == 0;
}

int bind_socket_path(int fd) noexcept {
    const sockaddr_un address = socket_address();
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int connect_socket_path(int fd) noexcept {
    const sockaddr_un address = socket_address();
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

Result<uid_t, IoError> peer_uid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return unexpected(IoError::last());
    }
    return credentials.uid;
}

Result<void, IoError> check_peer(int fd) {
    auto peer = peer_uid(fd);
    if (!peer) {
        return unexpected(peer.error());
    }
    const uid_t self = ::geteuid();
    if (*peer == self || *peer == 0) {
        return {};
    }
    return unexpected(IoError(EACCES, "untrusted peer: it runs as uid " + std::to_string(*peer) + ", neither as uid " +
                                          std::to_string(self) + " of this process nor as root"));
}

}  // namespace kyv_pinpad::common
