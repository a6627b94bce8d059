#include "support/secure.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace support {

void secure_wipe(void* data, std::size_t len) noexcept {
    if (data != nullptr && len != 0) {
        explicit_bzero(data, len);
    }
}

void secure_wipe(std::string& text) noexcept {
    secure_wipe(text.data(), text.capacity());
    text.clear();
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
    }
    return diff == 0;
}

SecretBytes::SecretBytes(std::size_t size) : size_(size) {
    if (size_ != 0) {
        data_ = static_cast<std::uint8_t*>(std::calloc(size_, 1));
        if (data_ == nullptr) {
            throw std::bad_alloc();
        }
    }
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecretBytes::~SecretBytes() { reset(); }

void SecretBytes::reset() noexcept {
    if (data_ != nullptr) {
        secure_wipe(data_, size_);
        std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        secure_wipe(text_);
        text_ = std::move(other.text_);
        secure_wipe(other.text_);
    }
    return *this;
}

}  // namespace support
