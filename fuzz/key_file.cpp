// The wrapped key file "<index>.key" on arbitrary content: read as a copy of
// each mode, it is refused with an error or gives the 32 bytes after its
// 4-byte head (bytes after the first 36 are never read); a key that was read
// is saved and reads back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "kyv_cfg/encrypted_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kyv_cfg::EncryptedKey;
    using kyv_cfg::KeyDecryptMode;
    const std::filesystem::path dir = kyv_fuzz::scratch_dir() / "keys";
    std::filesystem::create_directories(dir);
    kyv_fuzz::write_file(dir / EncryptedKey::file_name(7), kyv_fuzz::as_text(data, size));

    for (const KeyDecryptMode mode : {KeyDecryptMode::FS, KeyDecryptMode::PKCS11}) {
        auto key = EncryptedKey::read_key(dir, 7, mode);
        if (!key) {
            kyv_fuzz::check_error_chain(key.error());
            continue;
        }
        FUZZ_CHECK(size >= EncryptedKey::kFileSize);
        FUZZ_CHECK(data[1] == static_cast<std::uint8_t>(mode));
        FUZZ_CHECK(std::equal(key->bytes().begin(), key->bytes().end(), data + 4));
        FUZZ_CHECK(key->save_key(dir, 8, mode).has_value());
        auto again = EncryptedKey::read_key(dir, 8, mode);
        FUZZ_CHECK(again && std::equal(again->bytes().begin(), again->bytes().end(), key->bytes().begin()));
    }
    return 0;
}
