#include "support/harden.hpp"

#include <sys/prctl.h>

namespace support {

void harden_process() noexcept {
    // Cannot fail for the value 0.
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace support
