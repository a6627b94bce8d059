#include "kyv_pinpad/common/socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kyv_pinpad::common {

using support::IoError;
using support::Result;
using support::unexpected;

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
