// Secrets in memory: wiping that the compiler may not remove, and owners that
// wipe what they hold when they release it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace support {

// Overwrites `len` bytes at `data` with zeros; the writes are never optimised away.
void secure_wipe(void* data, std::size_t len) noexcept;

// Wipes a string's whole buffer (also the capacity beyond its size), then clears it.
void secure_wipe(std::string& text) noexcept;

// Constant-time comparison of two byte ranges of the same length; ranges of
// different lengths compare unequal (the length is not secret).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// A heap block of secret bytes with one owner; moved, never copied, and wiped
// before it is freed.
class SecretBytes {
public:
    SecretBytes() noexcept = default;
    // A zero-filled block of `size` bytes.
    explicit SecretBytes(std::size_t size);
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }

    // Wipes and frees the block now.
    void reset() noexcept;

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// A secret text (a PIN) with one owner; wiped when released.
class SecretString {
public:
    SecretString() = default;
    // Takes the text over and wipes what is left in `text` (a short string's
    // characters stay in its inline buffer after a move).
    explicit SecretString(std::string&& text) noexcept : text_(std::move(text)) { secure_wipe(text); }
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { secure_wipe(other.text_); }
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString() { secure_wipe(text_); }

    std::string_view view() const noexcept { return text_; }
    const char* c_str() const noexcept { return text_.c_str(); }
    std::size_t size() const noexcept { return text_.size(); }
    bool empty() const noexcept { return text_.empty(); }

private:
    std::string text_;
};

}  // namespace support
