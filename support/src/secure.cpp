#include "support/secure.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

namespace {

std::size_t page_size() noexcept {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// The length of the whole pages that hold `size` bytes (size > 0); 0 when
// that does not fit in size_t.
std::size_t whole_pages(std::size_t size) noexcept {
    const std::size_t page = page_size();
    if (size > SIZE_MAX - (page - 1)) {
        return 0;
    }
    return (size + page - 1) / page * page;
}

// Maps `length` bytes (whole pages, not 0) for secrets alone, so that the
// advice and the lock cover them alone and end with them.
std::uint8_t* map_pages(std::size_t length) {
    void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        throw std::bad_alloc();
    }
    // Both are best effort: a kernel without MADV_DONTDUMP, or a locked-memory
    // limit already used up, leaves the pages dumpable or swappable, and they
    // are still wiped before they are unmapped.
    (void)::madvise(block, length, MADV_DONTDUMP);
    // The system call itself: the address sanitizer's runtime turns mlock(3)
    // into a no-op.
    (void)::syscall(SYS_mlock, block, length);
    return static_cast<std::uint8_t*>(block);
}

// Wipes and unmaps what map_pages(length) returned; null does nothing.
void unmap_pages(std::uint8_t* block, std::size_t length) noexcept {
    if (block == nullptr) {
        return;
    }
    secure_wipe(block, length);
    // Unmapping ends the lock as well. It fails only on arguments that
    // map_pages never gives, and then the wiped pages stay.
    (void)::munmap(block, length);
}

}  // namespace

SecretPages::SecretPages(std::size_t size) {
    reserve(size);
    size_ = size;
}

SecretPages::SecretPages(SecretPages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretPages& SecretPages::operator=(SecretPages&& other) noexcept {
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

SecretPages::~SecretPages() { reset(); }

void SecretPages::reserve(std::size_t capacity) {
    if (capacity <= capacity_) {
        return;
    }
    // At least doubling keeps a run of small growths (a text read byte by
    // byte) to a few copies.
    const std::size_t doubled = capacity_ <= SIZE_MAX / 2 ? capacity_ * 2 : SIZE_MAX;
    const std::size_t length = whole_pages(std::max(capacity, doubled));
    if (length == 0) {
        throw std::bad_alloc();
    }
    std::uint8_t* bigger = map_pages(length);
    if (size_ != 0) {
        std::memcpy(bigger, data_, size_);
    }
    unmap_pages(data_, capacity_);
    data_ = bigger;
    capacity_ = length;
}

void SecretPages::resize(std::size_t size) noexcept {
    size = std::min(size, capacity_);
    if (size < size_) {
        secure_wipe(data_ + size, size_ - size);
    }
    size_ = size;
}

void SecretPages::reset() noexcept {
    unmap_pages(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

SecretString::SecretString(std::string&& text) : SecretString(std::string_view(text)) { secure_wipe(text); }

SecretString::SecretString(std::string_view text) {
    if (!text.empty()) {
        pages_.reserve(text.size() + 1);
        std::memcpy(pages_.data(), text.data(), text.size());
        pages_.resize(text.size());
    }
}

const char* SecretString::c_str() const noexcept {
    return pages_.data() != nullptr ? reinterpret_cast<const char*>(pages_.data()) : "";
}

void SecretString::push_back(char c) {
    const std::size_t size = pages_.size();
    // Room for the byte and the terminating zero after it.
    pages_.reserve(size + 2);
    pages_.data()[size] = static_cast<std::uint8_t>(c);
    pages_.resize(size + 1);
}

void SecretString::pop_back() noexcept {
    if (!empty()) {
        pages_.resize(pages_.size() - 1);
    }
}

}  // namespace support
