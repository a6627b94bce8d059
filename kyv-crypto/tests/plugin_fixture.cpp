/*
 * Implements the test fixture. It loads the plug-in library by path with dlopen and resolves its
 * kyv_crypto_get_plugin entry. It runs a test body in a child process, turns fixed byte arrays
 * into CipherKeys and hashes with OpenSSL. It also builds the fixed inputs and expected hex
 * strings that the golden tests compare against. The inputs come from index arithmetic alone, so
 * every call returns the same bytes.
 */
#include "plugin_fixture.hpp"

#include <dlfcn.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "support/text.hpp"
#include "testing/in_child.hpp"

namespace kyv_crypto_test {

LoadedPlugin::LoadedPlugin() {
    // The library is loaded from KYV_LIB_DIR. RTLD_NOW resolves every symbol at load, so a missing
    // one fails here, and RTLD_LOCAL keeps its symbols out of later lookups.
    const std::string path = std::string(KYV_LIB_DIR) + "/libkyv_crypto.so";
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        // Throwing from the constructor means the destructor never runs, so a null handle is never
        // passed to dlclose.
        throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
    }
    void* sym = dlsym(handle_, "kyv_crypto_get_plugin");
    if (sym == nullptr) {
        throw std::runtime_error("kyv_crypto_get_plugin not found");
    }
    // The entry is kept rather than its result, so pair() and plugin() call it afresh each time.
    get_ = reinterpret_cast<kyv_pair (*)()>(sym);
}

LoadedPlugin::~LoadedPlugin() { dlclose(handle_); }

void in_fresh_process(const std::function<void()>& body) { testing_support::in_child(body); }

CipherKey key_of(const std::array<std::uint8_t, 32>& bytes) {
    return CipherKey::copy_of(std::span<const std::uint8_t, 32>(bytes));
}

std::string sha256_hex(const std::uint8_t* data, std::size_t len) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // n receives the digest length (32 for SHA-256), and only that many bytes are turned into hex.
    if (EVP_Digest(data, len, digest, &n, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("sha256 failed");
    }
    return support::hex(std::span<const std::uint8_t>(digest, n));
}

std::array<std::uint8_t, 32> key_a() {
    // Key A is the bytes 0x00 to 0x1F in order.
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) {
        k[i] = static_cast<std::uint8_t>(i);
    }
    return k;
}

std::array<std::uint8_t, 32> key_b() {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) {
        // Key B is the bytes 0xA0 to 0xBF in order.
        k[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    return k;
}

Page golden_page() {
    Page p{};
    // The LSN is non-zero, so the page really is encrypted; these 8 bytes stay in clear.
    const std::uint8_t lsn[8] = {0x00, 0x00, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89};
    for (std::size_t i = 0; i < 8; ++i) {
        p[i] = lsn[i];
    }
    for (std::size_t i = 8; i < p.size(); ++i) {
        // The remaining bytes follow (7i+3) mod 256: byte 8 is 59 and byte 9 is 66.
        p[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xFF);
    }
    return p;
}

std::array<std::uint8_t, 16> golden_uuid() {
    // 6ba7b810-9dad-11d1-80b4-00c04fd430c8, bytes in the order of its text form.
    const auto v = support::unhex("6ba7b8109dad11d180b400c04fd430c8").value();
    std::array<std::uint8_t, 16> u{};
    std::copy(v.begin(), v.end(), u.begin());
    return u;
}

std::vector<std::uint8_t> golden_chunk() {
    std::vector<std::uint8_t> c(100);
    for (std::size_t i = 0; i < c.size(); ++i) {
        // Byte i is (13i+5) mod 256: byte 0 is 5, and byte 20 is 265 mod 256 = 9.
        c[i] = static_cast<std::uint8_t>((i * 13 + 5) & 0xFF);
    }
    return c;
}

std::vector<std::uint8_t> golden_wal() {
    std::vector<std::uint8_t> c(64);
    for (std::size_t i = 0; i < c.size(); ++i) {
        // Byte i is (31i+1) mod 256: byte 0 is 1, and byte 9 is 280 mod 256 = 24.
        c[i] = static_cast<std::uint8_t>((i * 31 + 1) & 0xFF);
    }
    return c;
}

// Fields in Golden's order: page SHA-256, first 32 page bytes, last 16 page bytes, lobref chunk
// and log buffer, all under key A.
const Golden kGoldenA = {
    "22aeae9985266c183408dc752a5d73600cbd08d4846087cf46467b5f6823acb5",
    "000000012345678990421b72e4aea8be4f0a7ab2cf83115922a4547b2a225771",
    "a6a408c8f8a70efd8ca2bb43561aa30c",
    "95a892f40ec5d585d1653c51ef433a1fc348c25df38f869c98a29fc9d74513a375188677fd97fdcf84d975647b5bf5b3667bf588"
    "5a8408182508a4674e5e77936889bbe65c272cfbf749e0633f9b9635045d5c3766b67bfb0e7272e26b6c85384ff658e8",
    "0eeda03d70345b0723b7ed99eea6e63d77260249d0220157d99c4cc338d72016cd268ce00eaff7c197c2d92775c86f5b50a9acf1"
    "09a1e6ee41487e2bd3c4262d",
};

// Same layout under key B. The re-encryption golden test reaches the page and lobref values from
// key A's ciphertext.
const Golden kGoldenB = {
    "f0324ef224758464df7916e18666752f465087b31a2217d77a8d5c967108ee3d",
    "0000000123456789ad5732a709747905dd53e5bad106f091f02d50948b963e86",
    "19c670c49f46de2785ca5ebb18ca5978",
    "1b8dd5770f725a083640cb78f115c561f0d2d29066567a74099e119e3119bcc982049a6580795b31553041876e4294b0f7da03dd"
    "108801d1cddae01c40c6b0d1beff481dfbec7d0f00177cbba526e511621521f179d42230cd429cd9babc6ca1ada5e7c9",
    "1cde0b396b9284e0434e949cd1e5b53bfb50cf75acafa97149ce501eb1de0746974aafe16ea7961e7bc44955ca856e7c22e3813f"
    "3a610c3fbd8490eebfa96ce6",
};

}  // namespace kyv_crypto_test
