#include "softtoken/gost28147.hpp"

#include <algorithm>

namespace softtoken {
namespace {

// S-boxes of the parameter set id-tc26-gost-28147-param-Z (OID
// 1.2.643.7.1.2.5.1.1, the substitution of GOST R 34.12-2015): row i
// substitutes the i-th 4-bit group of a word, lowest group first.
constexpr std::uint8_t kSbox[8][16] = {
    {0xC, 0x4, 0x6, 0x2, 0xA, 0x5, 0xB, 0x9, 0xE, 0x8, 0xD, 0x7, 0x0, 0x3, 0xF, 0x1},
    {0x6, 0x8, 0x2, 0x3, 0x9, 0xA, 0x5, 0xC, 0x1, 0xE, 0x4, 0x7, 0xB, 0xD, 0x0, 0xF},
    {0xB, 0x3, 0x5, 0x8, 0x2, 0xF, 0xA, 0xD, 0xE, 0x1, 0x7, 0x4, 0xC, 0x9, 0x6, 0x0},
    {0xC, 0x8, 0x2, 0x1, 0xD, 0x4, 0xF, 0x6, 0x7, 0x0, 0xA, 0x5, 0x3, 0xE, 0x9, 0xB},
    {0x7, 0xF, 0x5, 0xA, 0x8, 0x1, 0x6, 0xD, 0x0, 0x9, 0x3, 0xE, 0xB, 0x4, 0x2, 0xC},
    {0x5, 0xD, 0xF, 0x6, 0x9, 0x2, 0xC, 0xA, 0xB, 0x7, 0x8, 0x1, 0x4, 0x3, 0xE, 0x0},
    {0x8, 0xE, 0x2, 0x5, 0x6, 0x9, 0x1, 0xC, 0xF, 0x4, 0xB, 0x0, 0xD, 0xA, 0x3, 0x7},
    {0x1, 0x7, 0xE, 0xD, 0x0, 0x5, 0x8, 0x3, 0x4, 0xF, 0xA, 0x6, 0x9, 0xC, 0xB, 0x2},
};

// The round function: add the round key, substitute, rotate left by 11.
std::uint32_t round_function(std::uint32_t half, std::uint32_t round_key) noexcept {
    const std::uint32_t sum = half + round_key;
    std::uint32_t substituted = 0;
    for (unsigned i = 0; i < 8; ++i) {
        substituted |= static_cast<std::uint32_t>(kSbox[i][(sum >> (4 * i)) & 0xFU]) << (4 * i);
    }
    return (substituted << 11) | (substituted >> 21);
}

std::uint32_t load_le32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void store_le32(std::uint32_t value, std::uint8_t* p) noexcept {
    for (unsigned i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

}  // namespace

Gost28147::Gost28147(std::span<const std::uint8_t, kKeySize> key) noexcept {
    for (std::size_t i = 0; i < key_.size(); ++i) {
        key_[i] = load_le32(key.data() + 4 * i);
    }
}

Gost28147::~Gost28147() {
    volatile std::uint32_t* words = key_.data();
    for (std::size_t i = 0; i < key_.size(); ++i) {
        words[i] = 0;
    }
}

void Gost28147::encrypt_block(std::span<std::uint8_t, kBlockSize> block) const noexcept {
    std::uint32_t n1 = load_le32(block.data());
    std::uint32_t n2 = load_le32(block.data() + 4);
    // Key words 0..7 three times, then 7..0. Each round replaces one half; the
    // last round's half (here n1) ends up in the second word of the output.
    for (unsigned round = 0; round < 32; ++round) {
        const unsigned k = round < 24 ? round % 8 : 7 - round % 8;
        const std::uint32_t next = n2 ^ round_function(n1, key_[k]);
        n2 = n1;
        n1 = next;
    }
    store_le32(n2, block.data());
    store_le32(n1, block.data() + 4);
}

void Gost28147::cfb_encrypt(std::span<const std::uint8_t, kBlockSize> iv, std::span<std::uint8_t> data) const noexcept {
    cfb(iv, data, false);
}

void Gost28147::cfb_decrypt(std::span<const std::uint8_t, kBlockSize> iv, std::span<std::uint8_t> data) const noexcept {
    cfb(iv, data, true);
}

// The feedback is the ciphertext: the output when encrypting, the input when
// decrypting.
void Gost28147::cfb(std::span<const std::uint8_t, kBlockSize> iv, std::span<std::uint8_t> data,
                    bool decrypt) const noexcept {
    std::array<std::uint8_t, kBlockSize> feedback{};
    std::copy(iv.begin(), iv.end(), feedback.begin());
    for (std::size_t offset = 0; offset < data.size(); offset += kBlockSize) {
        encrypt_block(feedback);
        const std::size_t n = std::min(kBlockSize, data.size() - offset);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t in = data[offset + i];
            data[offset + i] = static_cast<std::uint8_t>(in ^ feedback[i]);
            feedback[i] = decrypt ? in : data[offset + i];
        }
    }
}

}  // namespace softtoken
