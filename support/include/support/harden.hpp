// Process-wide protection of the secrets a program holds.
#pragma once

namespace support {

// Makes the process non-dumpable: no core file is written when it crashes,
// and processes of the same user can no longer attach to it with ptrace or
// read its memory through /proc. Called first thing in main by every program
// that holds keys or PINs.
void harden_process() noexcept;

}  // namespace support
