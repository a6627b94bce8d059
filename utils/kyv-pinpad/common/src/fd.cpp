#include "kyv_pinpad/common/fd.hpp"

#include <unistd.h>

namespace kyv_pinpad::common {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) {
        // The descriptor is gone after close() even when it reports EINTR, so
        // there is nothing to retry.
        ::close(fd_);
    }
    fd_ = fd;
}

}  // namespace kyv_pinpad::common
