#include "kyv_pinpad/common/buffer.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "support/secure.hpp"

namespace kyv_pinpad::common {

namespace {

constexpr std::size_t kMinimumCapacity = 64;

}  // namespace

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        release();
        block_ = std::exchange(other.block_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        begin_ = std::exchange(other.begin_, 0);
        end_ = std::exchange(other.end_, 0);
    }
    return *this;
}

ByteBuffer::~ByteBuffer() { release(); }

void ByteBuffer::release() noexcept {
    if (block_ != nullptr) {
        support::secure_free(block_, capacity_);
    }
    block_ = nullptr;
    capacity_ = begin_ = end_ = 0;
}

void ByteBuffer::reserve(std::size_t additional) {
    if (spare_capacity() >= additional) {
        return;
    }
    const std::size_t held = size();
    if (capacity_ - held >= additional) {
        // Enough room once the consumed front is reused: move the bytes to the
        // front and wipe what is left of them behind their new place.
        std::memmove(block_, block_ + begin_, held);
        support::secure_wipe(block_ + held, end_ - held);
        begin_ = 0;
        end_ = held;
        return;
    }
    const std::size_t wanted = std::max({kMinimumCapacity, held + additional, capacity_ * 2});
    // The stream carries PINs: its bytes stay out of core dumps and swap.
    auto* fresh = static_cast<std::uint8_t*>(support::secure_alloc(wanted));
    if (held != 0) {
        std::memcpy(fresh, block_ + begin_, held);
    }
    release();
    block_ = fresh;
    capacity_ = wanted;
    begin_ = 0;
    end_ = held;
}

void ByteBuffer::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    reserve(bytes.size());
    std::memcpy(block_ + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

void ByteBuffer::append_u16(std::uint16_t value) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    append(bytes);
}

void ByteBuffer::append_u32(std::uint32_t value) {
    std::uint8_t bytes[4];
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    append(bytes);
}

void ByteBuffer::append_u64(std::uint64_t value) {
    std::uint8_t bytes[8];
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    append(bytes);
}

void ByteBuffer::commit(std::size_t count) noexcept { end_ += std::min(count, spare_capacity()); }

void ByteBuffer::consume(std::size_t count) noexcept {
    count = std::min(count, size());
    support::secure_wipe(block_ + begin_, count);
    begin_ += count;
    if (begin_ == end_) {
        begin_ = end_ = 0;
    }
}

void ByteBuffer::clear() noexcept { consume(size()); }

}  // namespace kyv_pinpad::common
