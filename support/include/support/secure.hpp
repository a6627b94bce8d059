// Secrets in memory: wiping that the compiler may not remove, owners that wipe
// what they hold when they release it, and the pages those owners keep their
// bytes in (left out of core dumps, locked against swap where allowed).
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

// Whole zero-filled pages for at least `size` bytes (size > 0), mapped for
// secrets alone: excluded from core dumps and locked in memory when the
// locked-memory limit allows (when it does not, the pages may be swapped; that
// is no error). Throws std::bad_alloc when no memory can be mapped. Safe to
// call from any thread.
void* secure_alloc(std::size_t size);
// Wipes and unmaps what secure_alloc(size) returned; null does nothing.
void secure_free(void* block, std::size_t size) noexcept;

// Constant-time comparison of two byte ranges of the same length; ranges of
// different lengths compare unequal (the length is not secret).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// A block of secret bytes on pages of secure_alloc, with one owner; moved,
// never copied, and wiped before it is freed.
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

// A secret text (a PIN) with one owner, kept on pages of secure_alloc and
// wiped when released. It may hold zero bytes; c_str() adds a terminating one.
class SecretString {
public:
    SecretString() noexcept = default;
    // Copies the text to secure memory and wipes `text`, also its spare
    // capacity (a short string keeps its characters in an inline buffer).
    explicit SecretString(std::string&& text);
    // Copies the bytes; the caller wipes its own copy.
    explicit SecretString(std::string_view text);
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString();

    std::string_view view() const noexcept { return {data_ != nullptr ? data_ : "", size_}; }
    const char* c_str() const noexcept { return data_ != nullptr ? data_ : ""; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Appends one byte; a block that has to grow is wiped before it goes.
    void push_back(char c);
    // Removes the last byte (there must be one) and wipes its place.
    void pop_back() noexcept;
    char back() const noexcept { return data_[size_ - 1]; }

private:
    void reserve_exact(std::size_t capacity);
    void release() noexcept;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    // Room for this many bytes plus the terminating zero.
    std::size_t capacity_ = 0;
};

}  // namespace support
