// The growable byte buffer that the framed stream reads into and writes from.
// Frames carry PINs, so every byte the buffer lets go of (consumed from the
// front, left behind by a move or a reallocation, or still held at release) is
// wiped first: the bytes live on secret pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/secure.hpp"

namespace kyv_pinpad::common {

class ByteBuffer {
public:
    ByteBuffer() noexcept = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;

    std::size_t size() const noexcept { return pages_.size() - begin_; }
    bool empty() const noexcept { return size() == 0; }
    const std::uint8_t* data() const noexcept { return pages_.data() + begin_; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data(), size()}; }
    // Bytes that can be appended without a reallocation or a move.
    std::size_t spare_capacity() const noexcept { return pages_.capacity() - pages_.size(); }

    // Makes room for at least `additional` more bytes after the buffered ones.
    void reserve(std::size_t additional);
    void append(std::span<const std::uint8_t> bytes);
    void append_u16(std::uint16_t value);
    void append_u32(std::uint32_t value);
    void append_u64(std::uint64_t value);

    // The room after the buffered bytes, to be filled by a read and then
    // taken in with `commit`.
    std::span<std::uint8_t> spare() noexcept { return {pages_.data() + pages_.size(), spare_capacity()}; }
    void commit(std::size_t count) noexcept;

    // Wipes and drops `count` bytes from the front; the bytes after them stay
    // where they are.
    void consume(std::size_t count) noexcept;
    // Wipes and drops everything buffered.
    void clear() noexcept;

private:
    // The pages' bytes in use run from the consumed front (wiped) through
    // the buffered bytes, which start at begin_.
    support::SecretPages pages_;
    std::size_t begin_ = 0;
};

}  // namespace kyv_pinpad::common
