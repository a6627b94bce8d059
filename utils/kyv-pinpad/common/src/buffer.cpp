/*
 * Keeps bytes in `pages_`: the first `begin_` of them have already been consumed, and the rest are
 * in use. Appending writes into spare room past the end. Consuming wipes bytes at the front and
 * moves `begin_` past them. reserve slides the bytes in use back to the front only when more room
 * is needed, so a long run of appends and consumes reuses consumed space before it grows.
 */
#include "kyv_pinpad/common/buffer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kyv_pinpad::common {

// The source's `begin_` drops to 0, so it never offsets into storage it no longer holds.
ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : pages_(std::move(other.pages_)), begin_(std::exchange(other.begin_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    pages_ = std::move(other.pages_);
    begin_ = std::exchange(other.begin_, 0);
    return *this;
}

// Nothing moves when the room is already there; otherwise the bytes in use shift to offset 0
// before storage grows, so consumed space is reused first.
void ByteBuffer::reserve(std::size_t additional) {
    if (spare_capacity() >= additional) {
        return;
    }
    const std::size_t held = size();
    if (begin_ != 0) {
        // Reuse the consumed front: move the bytes there; what is left of
        // them behind their new place falls out of use and is wiped.
        std::memmove(pages_.data(), data(), held);
        begin_ = 0;
        pages_.resize(held);
    }
    pages_.reserve(held + additional);
}

void ByteBuffer::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    // reserve makes the spare room at least `bytes.size()`, so the copy below stays inside the
    // storage.
    reserve(bytes.size());
    std::memcpy(spare().data(), bytes.data(), bytes.size());
    pages_.resize(pages_.size() + bytes.size());
}

void ByteBuffer::append_u16(std::uint16_t value) {
    // Little-endian, low byte first: 0x1234 goes out as 0x34, 0x12.
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    append(bytes);
}

void ByteBuffer::append_u32(std::uint32_t value) {
    std::uint8_t bytes[4];
    for (std::size_t i = 0; i < 4; ++i) {
        // Byte i holds bits 8i to 8i+7, so the lowest byte comes first, as in append_u16.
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

// The count is clamped to the spare room: with 1024 bytes of room, committing 2000 adds only 1024.
void ByteBuffer::commit(std::size_t count) noexcept {
    pages_.resize(pages_.size() + std::min(count, spare_capacity()));
}

void ByteBuffer::consume(std::size_t count) noexcept {
    if (count >= size()) {
        // Nothing stays: every byte in use is wiped, the front again.
        begin_ = 0;
        pages_.resize(0);
        return;
    }
    // The consumed bytes are wiped in place before `begin_` passes them.
    support::secure_wipe(pages_.data() + begin_, count);
    begin_ += count;
}

void ByteBuffer::clear() noexcept { consume(size()); }

}  // namespace kyv_pinpad::common
