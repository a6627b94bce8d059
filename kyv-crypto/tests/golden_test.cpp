// The stored-data format: a page, a lobref chunk and a log buffer under fixed
// master keys give fixed bytes (derived independently by golden_gen.py). A
// change here makes every existing cluster unreadable.
#include <gtest/gtest.h>

#include <span>

#include "plugin_fixture.hpp"
#include "support/text.hpp"

namespace {

using namespace kyv_crypto_test;
using support::hex;

// Checks the first 32 bytes (clear LSN followed by ciphertext), the last 16 bytes and a SHA-256 of
// the whole page against the expected hex.
void expect_page(const Page& page, const Golden& golden) {
    EXPECT_EQ(hex(std::span(page).first(32)), golden.page_head);
    EXPECT_EQ(hex(std::span(page).last(16)), golden.page_tail);
    EXPECT_EQ(sha256_hex(page.data(), page.size()), golden.page_sha256);
}

TEST(Golden, InstalledKeyTransforms) {
    in_fresh_process([] {
        LoadedPlugin loaded;
        const Plugin plugin = loaded.plugin();
        ASSERT_TRUE(plugin.set_master_key(key_of(key_a())));

        Page page = golden_page();
        // File 0x00014000 and block 70000 exercise the position cut: only the file's low 16 bits,
        // 0x4000, reach the counter position.
        ASSERT_TRUE(plugin.ctr_db_block(page, kGoldenFile, kGoldenBlock));
        expect_page(page, kGoldenA);
        // Counter mode is its own inverse.
        ASSERT_TRUE(plugin.ctr_db_block(page, kGoldenFile, kGoldenBlock));
        // Applying the same transform a second time must give back the original golden page
        // exactly.
        EXPECT_EQ(page, golden_page());

        auto chunk = golden_chunk();
        const auto uuid = golden_uuid();
        ASSERT_TRUE(plugin.ctr_lobref_block(chunk, uuid, kGoldenChunkPosition));
        // The 100-byte lobref chunk uses position 8192 and the UUID's first 8 bytes as IV.
        EXPECT_EQ(hex(chunk), kGoldenA.lobref);

        auto wal = golden_wal();
        // The log buffer goes through the log transform at position 12345 and must match key A's
        // expected hex.
        ASSERT_TRUE(plugin.ctr_wal_block(wal, kGoldenWalPosition));
        EXPECT_EQ(hex(wal), kGoldenA.wal);
    });
}

TEST(Golden, ReencryptorMovesFromKeyAToKeyB) {
    in_fresh_process([] {
        LoadedPlugin loaded;
        const Plugin plugin = loaded.plugin();
        ASSERT_TRUE(plugin.set_master_key(key_of(key_a())));
        // The re-encryptor takes its own copies of keys A and B; the key installed above only
        // produces the starting ciphertext.
        auto re = plugin.create_reencryptor(key_of(key_a()), key_of(key_b()));
        ASSERT_TRUE(re.has_value());

        Page page = golden_page();
        ASSERT_TRUE(plugin.ctr_db_block(page, kGoldenFile, kGoldenBlock));
        // Encrypting under installed key A and then re-encrypting to B must give exactly the
        // kGoldenB page.
        ASSERT_TRUE(re->reencrypt_db_block(page, kGoldenFile, kGoldenBlock));
        expect_page(page, kGoldenB);

        auto chunk = golden_chunk();
        const auto uuid = golden_uuid();
        ASSERT_TRUE(plugin.ctr_lobref_block(chunk, uuid, kGoldenChunkPosition));
        // The lobref chunk follows the same route, under the same UUID and position, and must
        // match kGoldenB's lobref hex.
        ASSERT_TRUE(re->reencrypt_lobref_block(chunk, uuid, kGoldenChunkPosition));
        EXPECT_EQ(hex(chunk), kGoldenB.lobref);
    });
}

}  // namespace
