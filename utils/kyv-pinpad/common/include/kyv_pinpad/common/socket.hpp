// The PIN pad's socket: its fixed path and the check of who is at the other
// end. The path lies in world-writable /tmp, so each side talks only to a
// peer that runs as its own user or as root.
#pragma once

#include <sys/types.h>

#include "support/error.hpp"
#include "support/result.hpp"

namespace kyv_pinpad::common {

// NOLINTNEXTLINE(readability-identifier-naming): the name the pad's users know it by.
inline constexpr char SOCKET_PATH[] = "/tmp/.s.kyv_pinpad.sock";

// bind(2) and connect(2) of the socket `fd` to SOCKET_PATH: 0, or -1 with errno set.
int bind_socket_path(int fd) noexcept;
int connect_socket_path(int fd) noexcept;

// Removes the file at SOCKET_PATH when it is a socket that a pad left behind:
// nobody listens on it (connecting is refused), and it belongs to this user
// or to root. Anything else stays: a regular file, a symbolic link, another
// user's socket, a socket with a pad behind it. True when the file was
// removed; the path is then free for a new pad.
bool remove_stale_socket() noexcept;

// The user id of the process at the other end of the connected Unix socket `fd`.
support::Result<uid_t, support::IoError> peer_uid(int fd);

// Succeeds when the peer of `fd` runs as the effective user of this process
// or as root; otherwise (or when the peer cannot be told) the error says why.
support::Result<void, support::IoError> check_peer(int fd);

}  // namespace kyv_pinpad::common
