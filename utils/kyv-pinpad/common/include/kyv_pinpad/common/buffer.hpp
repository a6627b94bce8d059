// The growable byte buffer that the framed stream reads into and writes from.
// Frames carry PINs, so every byte the buffer lets go of (consumed from the
// front, left behind by a move or a reallocation, or still held at release) is
// wiped first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kyv_pinpad::common {

class ByteBuffer {
public:
    ByteBuffer() noexcept = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ~ByteBuffer();

    std::size_t size() const noexcept { return end_ - begin_; }
    bool empty() const noexcept { return end_ == begin_; }
    const std::uint8_t* data() const noexcept { return block_ + begin_; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data(), size()}; }
    // Bytes that can be appended without a reallocation or a move.
    std::size_t spare_capacity() const noexcept { return capacity_ - end_; }

    // Makes room for at least `additional` more bytes after the buffered ones.
    void reserve(std::size_t additional);
    void append(std::span<const std::uint8_t> bytes);
    void append_u16(std::uint16_t value);
    void append_u32(std::uint32_t value);
    void append_u64(std::uint64_t value);

    // The room after the buffered bytes, to be filled by a read and then
    // taken in with `commit`.
    std::span<std::uint8_t> spare() noexcept { return {block_ + end_, capacity_ - end_}; }
    void commit(std::size_t count) noexcept;

    // Wipes and drops `count` bytes from the front; the bytes after them stay
    // where they are.
    void consume(std::size_t count) noexcept;
    // Wipes and drops everything buffered.
    void clear() noexcept;

private:
    void release() noexcept;

    std::uint8_t* block_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace kyv_pinpad::common
