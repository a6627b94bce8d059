#include "support/secure.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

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

namespace {

std::size_t page_size() noexcept {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// The whole pages that hold `size` bytes; 0 when that does not fit in size_t.
std::size_t mapped_length(std::size_t size) noexcept {
    const std::size_t page = page_size();
    if (size > SIZE_MAX - (page - 1)) {
        return 0;
    }
    return (size + page - 1) / page * page;
}

}  // namespace

void* secure_alloc(std::size_t size) {
    const std::size_t length = mapped_length(size);
    if (length == 0) {
        throw std::bad_alloc();
    }
    // Each block has pages of its own, so that the advice and the lock cover
    // it alone and end with it.
    void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        throw std::bad_alloc();
    }
    // Both are best effort: a kernel without MADV_DONTDUMP, or a locked-memory
    // limit already used up, leaves the pages dumpable or swappable, and the
    // block is still wiped on release.
    (void)::madvise(block, length, MADV_DONTDUMP);
    // The system call itself: the address sanitizer's runtime turns mlock(3)
    // into a no-op.
    (void)::syscall(SYS_mlock, block, length);
    return block;
}

void secure_free(void* block, std::size_t size) noexcept {
    if (block == nullptr) {
        return;
    }
    const std::size_t length = mapped_length(size);
    secure_wipe(block, length);
    // Unmapping ends the lock as well.
    (void)::munmap(block, length);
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
        data_ = static_cast<std::uint8_t*>(secure_alloc(size_));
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
    secure_free(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

SecretString::SecretString(std::string&& text) : SecretString(std::string_view(text)) { secure_wipe(text); }

SecretString::SecretString(std::string_view text) {
    if (!text.empty()) {
        reserve_exact(text.size());
        std::memcpy(data_, text.data(), text.size());
        size_ = text.size();
    }
}

SecretString::SecretString(SecretString&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

SecretString::~SecretString() { release(); }

void SecretString::release() noexcept {
    secure_free(data_, capacity_ + 1);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

void SecretString::reserve_exact(std::size_t capacity) {
    // A block is at least one page: its whole room is usable.
    const std::size_t room = mapped_length(capacity + 1);
    if (room == 0) {
        throw std::bad_alloc();
    }
    auto* bigger = static_cast<char*>(secure_alloc(room));
    if (data_ != nullptr) {
        std::memcpy(bigger, data_, size_);
    }
    const std::size_t kept = size_;
    release();
    data_ = bigger;
    size_ = kept;
    capacity_ = room - 1;
}

void SecretString::push_back(char c) {
    if (size_ == capacity_) {
        reserve_exact(capacity_ + 1);
    }
    data_[size_++] = c;
    data_[size_] = '\0';
}

void SecretString::pop_back() noexcept {
    --size_;
    secure_wipe(data_ + size_, 1);
}

}  // namespace support
