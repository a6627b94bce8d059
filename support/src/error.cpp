#include "support/error.hpp"

#include <cstring>

#include <cerrno>

#include "support/text.hpp"

namespace support {

std::string errno_text(int code) {
    char buf[256];
    // The GNU strerror_r returns the text, which may or may not be in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return text != nullptr ? std::string(text) : std::string("Unknown error ") + std::to_string(code);
}

IoError::IoError(int code) : code_(code), text_(errno_text(code)) {}

IoError::IoError(int code, std::string text) : code_(code), text_(std::move(text)) {}

IoError IoError::last() { return IoError(errno); }

IoError IoError::unexpected_eof() { return IoError(0, "failed to fill whole buffer"); }

std::string IoError::debug() const {
    return "Os { code: " + std::to_string(code_) + ", message: " + support::quoted(text_) + " }";
}

}  // namespace support
