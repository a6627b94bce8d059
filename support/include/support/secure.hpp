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

// Constant-time comparison of two byte ranges of the same length; ranges of
// different lengths compare unequal (the length is not secret).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// Whole pages that hold secrets, with one owner, and how many of their bytes
// are in use. Every owner of secret bytes keeps them here.
//
// Each owner has pages of its own: zero-filled when mapped, left out of core
// dumps, and locked in memory when the locked-memory limit allows. Both are
// best effort: when the kernel refuses either, the pages may be dumped or
// swapped, which is no error (the programs that hold secrets are not dumpable
// anyway). All the pages are wiped before they are unmapped: on reset(), on
// destruction, when another owner is moved over them, and when growth moves
// the bytes in use to bigger pages. Should the unmapping fail, the wiped pages
// stay mapped.
//
// Moved, never copied; an owner moved from is empty. When no memory can be
// mapped, std::bad_alloc is thrown and nothing changes. Different owners may
// be used on different threads at once.
class SecretPages {
public:
    SecretPages() noexcept = default;
    // `size` zero bytes in use, on the whole pages that hold them; no pages
    // for 0.
    explicit SecretPages(std::size_t size);
    SecretPages(const SecretPages&) = delete;
    SecretPages& operator=(const SecretPages&) = delete;
    SecretPages(SecretPages&& other) noexcept;
    SecretPages& operator=(SecretPages&& other) noexcept;
    ~SecretPages();

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    // The bytes the pages hold, in use or not: always whole pages, so often
    // more than was asked for, and all of it usable.
    std::size_t capacity() const noexcept { return capacity_; }

    // Makes room for at least `capacity` bytes. Pages that hold fewer are
    // replaced by pages that hold at least that many and at least twice as
    // many as before; the bytes in use move along, and the old pages are
    // wiped and unmapped.
    void reserve(std::size_t capacity);
    // Sets how many bytes are in use, at most capacity() (a larger size is
    // cut to it). Bytes that fall out of use are wiped; bytes that come into
    // use keep what was written there (zeros, unless written through data()).
    void resize(std::size_t size) noexcept;
    // Wipes and unmaps the pages now.
    void reset() noexcept;

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A block of secret bytes of a fixed size, on secret pages; moved, never
// copied, and wiped before it is freed.
class SecretBytes {
public:
    SecretBytes() noexcept = default;
    // A zero-filled block of `size` bytes.
    explicit SecretBytes(std::size_t size) : pages_(size) {}

    std::uint8_t* data() noexcept { return pages_.data(); }
    const std::uint8_t* data() const noexcept { return pages_.data(); }
    std::size_t size() const noexcept { return pages_.size(); }
    bool empty() const noexcept { return pages_.size() == 0; }
    std::span<std::uint8_t> span() noexcept { return {data(), size()}; }
    std::span<const std::uint8_t> span() const noexcept { return {data(), size()}; }

    // Wipes and frees the block now.
    void reset() noexcept { pages_.reset(); }

private:
    SecretPages pages_;
};

// A secret text (a PIN) with one owner, kept on secret pages and wiped when
// released. It may hold zero bytes; c_str() adds a terminating one.
class SecretString {
public:
    SecretString() noexcept = default;
    // Copies the text to secure memory and wipes `text`, also its spare
    // capacity (a short string keeps its characters in an inline buffer).
    explicit SecretString(std::string&& text);
    // Copies the bytes; the caller wipes its own copy.
    explicit SecretString(std::string_view text);

    std::string_view view() const noexcept { return {c_str(), size()}; }
    const char* c_str() const noexcept;
    std::size_t size() const noexcept { return pages_.size(); }
    bool empty() const noexcept { return pages_.size() == 0; }

    // Appends one byte; pages that have to grow are wiped before they go.
    void push_back(char c);
    // Removes the last byte, if there is one, and wipes its place.
    void pop_back() noexcept;
    char back() const noexcept { return c_str()[size() - 1]; }

private:
    // The bytes in use, then zeros: at least the terminating one.
    SecretPages pages_;
};

}  // namespace support
