#include "kyv_pinpad/common/socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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

}  // namespace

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
