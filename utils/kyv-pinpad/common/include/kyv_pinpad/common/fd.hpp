// An owned file descriptor, closed when released.
#pragma once

#include "support/fs.hpp"

namespace kyv_pinpad::common {

using UniqueFd = support::Fd;

}  // namespace kyv_pinpad::common
