// The plug-in through its entry and operation tables, loaded with dlopen.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <limits>
#include <random>
#include <thread>

#include "plugin_fixture.hpp"

namespace {

using namespace kyv_crypto_test;
using kyv_crypto_plugin::block_slice_to_array_mut;

// The largest counter position, used to reach the end of the counter range.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A page that depends only on the seed, so each case produces the same bytes on every run.
Page random_page(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Page p{};
    for (auto& b : p) {
        b = static_cast<std::uint8_t>(rng());
    }
    return p;
}

TEST(Plugin, EntryAndTableLayout) {
    in_fresh_process([] {
        LoadedPlugin loaded;
        // Two calls to the entry must give the same object and table, so every caller shares one
        // plug-in instance.
        const kyv_pair first = loaded.pair();
        const kyv_pair second = loaded.pair();
        EXPECT_NE(first.object, nullptr);
        EXPECT_EQ(first.object, second.object);
        EXPECT_EQ(first.table, second.table);

        // The table is read as raw words. Word 0 is release, and words 1 and 2 are the object size
        // 0 and alignment 1. Word 3 points to a base table that repeats those three. Words 4 to 9
        // must all hold operation pointers.
        const auto* words = first.table;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(words[1]), 0u);  // size
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(words[2]), 1u);  // alignment
        const auto* base = static_cast<const void* const*>(words[3]);
        EXPECT_EQ(base[0], words[0]);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base[1]), 0u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base[2]), 1u);
        for (int i = 4; i < 10; ++i) {
            EXPECT_NE(words[i], nullptr) << "word " << i;
        }
        loaded.plugin().table().release(first.object);  // does nothing

        auto re = loaded.plugin().create_reencryptor(key_of(key_a()), key_of(key_b()));
        ASSERT_TRUE(re.has_value());
        // The re-encryptor's table reports ReencryptorImpl's 32-byte size and 8-byte alignment.
        EXPECT_EQ(re->table().size, 32u);
        EXPECT_EQ(re->table().align, 8u);
    });
}

TEST(Plugin, RefusesTransformsBeforeSetMasterKey) {
    in_fresh_process([] {
        LoadedPlugin loaded;
        const Plugin plugin = loaded.plugin();
        // A fresh process starts with no key set installed.
        EXPECT_FALSE(plugin.is_kyv_initialized());
        Page page = golden_page();
        // Each transform refuses, and its buffer must stay exactly as before until a key set is
        // installed.
        EXPECT_FALSE(plugin.ctr_db_block(page, kGoldenFile, kGoldenBlock));
        EXPECT_EQ(page, golden_page());
        auto chunk = golden_chunk();
        EXPECT_FALSE(plugin.ctr_lobref_block(chunk, golden_uuid(), 0));
        EXPECT_EQ(chunk, golden_chunk());
        auto wal = golden_wal();
        EXPECT_FALSE(plugin.ctr_wal_block(wal, 0));
        EXPECT_EQ(wal, golden_wal());
        // Re-encryptors do not need an installed key set.
        EXPECT_TRUE(plugin.create_reencryptor(key_of(key_a()), key_of(key_b())).has_value());
        // Creating a re-encryptor must not install a key set either.
        EXPECT_FALSE(plugin.is_kyv_initialized());
    });
}

TEST(Plugin, SecondSetMasterKeyKeepsTheFirst) {
    in_fresh_process([] {
        LoadedPlugin loaded;
        const Plugin plugin = loaded.plugin();
        ASSERT_TRUE(plugin.set_master_key(key_of(key_a())));
        EXPECT_TRUE(plugin.is_kyv_initialized());
        // Only the first installation counts: later calls fail, even with the same key, and the
        // golden hash below shows that key A is still in use.
        EXPECT_FALSE(plugin.set_master_key(key_of(key_b())));
        EXPECT_FALSE(plugin.set_master_key(key_of(key_a())));
        EXPECT_TRUE(plugin.is_kyv_initialized());
        Page page = golden_page();
        ASSERT_TRUE(plugin.ctr_db_block(page, kGoldenFile, kGoldenBlock));
        EXPECT_EQ(sha256_hex(page.data(), page.size()), kGoldenA.page_sha256);
    });
}

TEST(Plugin, ThreadsRacingToInstallOneWins) {
    in_fresh_process([] {
        LoadedPlugin loaded;
        const Plugin plugin = loaded.plugin();
        // Eight distinct keys: thread t's key is the bytes t*32 to t*32+31, so the last thread has
        // 224 to 255 and no two threads share a key.
        constexpr std::size_t kThreads = 8;
        std::array<std::array<std::uint8_t, 32>, kThreads> keys{};
        for (std::size_t t = 0; t < kThreads; ++t) {
            for (std::size_t i = 0; i < 32; ++i) {
                keys[t][i] = static_cast<std::uint8_t>(t * 32 + i);
            }
        }
        std::array<bool, kThreads> won{};
        std::array<bool, kThreads> seen_installed{};
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                CipherKey key = key_of(keys[t]);
                // The barrier releases all threads together so that their set_master_key calls
                // overlap.
                start.arrive_and_wait();
                won[t] = plugin.set_master_key(std::move(key));
                // Whoever lost returns only after the winner's installation is complete.
                Page page = golden_page();
                // Each thread, winner or loser, must afterwards see an installed key set that
                // accepts a page.
                seen_installed[t] = plugin.is_kyv_initialized() && plugin.ctr_db_block(page, 1, 2);
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        std::size_t winners = 0;
        std::size_t winner = kThreads;
        for (std::size_t t = 0; t < kThreads; ++t) {
            EXPECT_TRUE(seen_installed[t]) << "thread " << t;
            if (won[t]) {
                ++winners;
                winner = t;
            }
        }
        ASSERT_EQ(winners, 1u);
        // The installed key set is the winner's: only its key moves the
        // installed page encryption to key A's golden page.
        for (std::size_t t = 0; t < kThreads; ++t) {
            // For each candidate key, re-encrypting from it to key A turns the installed
            // encryption into key A's golden page only when the candidate is the installed key.
            auto re = plugin.create_reencryptor(key_of(keys[t]), key_of(key_a()));
            ASSERT_TRUE(re.has_value());
            Page page = golden_page();
            ASSERT_TRUE(plugin.ctr_db_block(page, kGoldenFile, kGoldenBlock));
            ASSERT_TRUE(re->reencrypt_db_block(page, kGoldenFile, kGoldenBlock));
            EXPECT_EQ(sha256_hex(page.data(), page.size()) == kGoldenA.page_sha256, t == winner) << "thread " << t;
        }
    });
}

TEST(Plugin, ZeroLsnPageIsLeftAlone) {
    in_fresh_process([] {
        LoadedPlugin loaded;
        const Plugin plugin = loaded.plugin();
        ASSERT_TRUE(plugin.set_master_key(key_of(key_a())));
        Page page = random_page(5);
        // A random page whose LSN is zeroed.
        std::fill(page.begin(), page.begin() + 8, std::uint8_t{0});
        const Page before = page;
        EXPECT_TRUE(plugin.ctr_db_block(page, 7, 9));
        EXPECT_EQ(page, before);
        auto re = plugin.create_reencryptor(key_of(key_a()), key_of(key_b()));
        ASSERT_TRUE(re.has_value());
        // A zero LSN makes both the plug-in transform and the re-encryptor report success and
        // change nothing.
        EXPECT_TRUE(re->reencrypt_db_block(page, 7, 9));
        EXPECT_EQ(page, before);
        // One non-zero LSN byte is enough to encrypt, and the LSN stays in clear.
        page[7] = 1;
        EXPECT_TRUE(plugin.ctr_db_block(page, 7, 9));
        // Bytes 0..6 and the LSN byte set to 1 are unchanged, while everything after the LSN is
        // encrypted.
        EXPECT_TRUE(std::equal(page.begin(), page.begin() + 7, before.begin()));
        EXPECT_EQ(page[7], 1);
        EXPECT_FALSE(std::equal(page.begin() + 8, page.end(), before.begin() + 8));
    });
}

TEST(Plugin, PagePositionKeepsLow16FileBitsAnd39BlockBits) {
    in_fresh_process([] {
        LoadedPlugin loaded;
        const Plugin plugin = loaded.plugin();
        ASSERT_TRUE(plugin.set_master_key(key_of(key_a())));
        const auto encrypt = [&](std::uint32_t file, std::uint64_t block) {
            Page page = golden_page();
            EXPECT_TRUE(plugin.ctr_db_block(page, file, block));
            return page;
        };
        struct Case {
            std::uint32_t file_a;
            std::uint64_t block_a;
            std::uint32_t file_b;
            std::uint64_t block_b;
            bool same;
        };
        // Positions keep file bits 0..15 and block bits 0..38, because block << 9 is cut to 48
        // bits. Adding 0x10000 to the file or 1 << 39 to the block therefore gives the same bytes,
        // while adding 1 << 38 or 1 does not. Block 1 << 39 even coincides with block 0.
        const Case cases[] = {
            {5, 100, 5 + 0x10000, 100, true},
            {5, 100, 0xFFFF0005, 100, true},
            {5, 100, 6, 100, false},
            {5, 100, 5, 100 + (std::uint64_t{1} << 39), true},
            {5, 100, 5, 100 | (std::uint64_t{0xABCDE} << 40), true},
            {5, 100, 5, 101, false},
            {5, 100, 5, 100 + (std::uint64_t{1} << 38), false},
            {0, 0, 0, std::uint64_t{1} << 39, true},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(encrypt(c.file_a, c.block_a) == encrypt(c.file_b, c.block_b), c.same)
                << c.file_a << "/" << c.block_a << " vs " << c.file_b << "/" << c.block_b;
        }
    });
}

TEST(Plugin, ReencryptAThenBGivesPageBack) {
    in_fresh_process([] {
        LoadedPlugin loaded;
        const Plugin plugin = loaded.plugin();
        auto ab = plugin.create_reencryptor(key_of(key_a()), key_of(key_b()));
        auto ba = plugin.create_reencryptor(key_of(key_b()), key_of(key_a()));
        ASSERT_TRUE(ab.has_value() && ba.has_value());
        // Includes block kMax, whose shifted value is also cut to 48 bits. A→B followed by B→A
        // must restore every byte, and the LSN must stay untouched in between.
        for (std::uint64_t block : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{131071}, kMax}) {
            const Page original = random_page(block);
            Page page = original;
            ASSERT_TRUE(ab->reencrypt_db_block(page, 16384, block));
            EXPECT_NE(page, original);
            EXPECT_TRUE(std::equal(page.begin(), page.begin() + 8, original.begin()));
            ASSERT_TRUE(ba->reencrypt_db_block(page, 16384, block));
            EXPECT_EQ(page, original);
        }
        // 20000 bytes cover three chunks (8192, 8192 and 3616) starting at position 3 * 8192, so
        // the position advances across chunks.
        std::vector<std::uint8_t> data(20000);
        std::mt19937_64 rng(3);
        for (auto& b : data) {
            b = static_cast<std::uint8_t>(rng());
        }
        const auto original = data;
        ASSERT_TRUE(ab->reencrypt_lobref_block(data, golden_uuid(), 8192 * 3));
        EXPECT_NE(data, original);
        ASSERT_TRUE(ba->reencrypt_lobref_block(data, golden_uuid(), 8192 * 3));
        EXPECT_EQ(data, original);
    });
}

TEST(Plugin, LobrefIsRewrittenInChunksOf8192) {
    in_fresh_process([] {
        LoadedPlugin loaded;
        const Plugin plugin = loaded.plugin();
        auto re = plugin.create_reencryptor(key_of(key_a()), key_of(key_b()));
        ASSERT_TRUE(re.has_value());
        const auto uuid = golden_uuid();
        std::vector<std::uint8_t> whole(20000);
        for (std::size_t i = 0; i < whole.size(); ++i) {
            whole[i] = static_cast<std::uint8_t>(i * 11);
        }
        auto pieces = whole;
        const std::uint64_t p = 40960;
        ASSERT_TRUE(re->reencrypt_lobref_block(whole, uuid, p));
        const std::span<std::uint8_t> all(pieces);
        // Rewriting the same bytes with three calls at p, p+8192 and p+16384 must equal one call
        // over all of them, which shows that each chunk advances the position by 8192.
        ASSERT_TRUE(re->reencrypt_lobref_block(all.subspan(0, 8192), uuid, p));
        ASSERT_TRUE(re->reencrypt_lobref_block(all.subspan(8192, 8192), uuid, p + 8192));
        ASSERT_TRUE(re->reencrypt_lobref_block(all.subspan(16384, 3616), uuid, p + 16384));
        EXPECT_EQ(whole, pieces);
        // Length 0 succeeds and touches nothing.
        EXPECT_TRUE(re->reencrypt_lobref_block(std::span<std::uint8_t>(), uuid, kMax));
    });
}

TEST(Plugin, CounterEndIsReportedAsFailure) {
    in_fresh_process([] {
        LoadedPlugin loaded;
        const Plugin plugin = loaded.plugin();
        ASSERT_TRUE(plugin.set_master_key(key_of(key_a())));
        const auto uuid = golden_uuid();
        std::vector<std::uint8_t> data(17, 0x42);
        const auto before = data;
        // At kMax, 17 bytes fail and leave the buffer as it was, for lobref and log alike, while
        // 16 bytes at the same position succeed.
        EXPECT_FALSE(plugin.ctr_lobref_block(data, uuid, kMax));
        EXPECT_EQ(data, before);
        EXPECT_FALSE(plugin.ctr_wal_block(data, kMax));
        EXPECT_EQ(data, before);
        EXPECT_TRUE(plugin.ctr_lobref_block(std::span<std::uint8_t>(data).first(16), uuid, kMax));

        auto re = plugin.create_reencryptor(key_of(key_a()), key_of(key_b()));
        ASSERT_TRUE(re.has_value());
        std::vector<std::uint8_t> lob(100, 0x42);
        // A single chunk at kMax already fails in the old-key step, so the data stays unchanged.
        EXPECT_FALSE(re->reencrypt_lobref_block(lob, uuid, kMax));
        EXPECT_EQ(lob, std::vector<std::uint8_t>(100, 0x42));
        // The first chunk fits below the end, the second chunk's position
        // would wrap to 0: refused after the first chunk was rewritten.
        std::vector<std::uint8_t> two(9000, 0x42);
        // kMax-8191 plus 8192 would pass the maximum, so the first 8192 bytes are rewritten and
        // the call fails before touching the remaining 808.
        EXPECT_FALSE(re->reencrypt_lobref_block(two, uuid, kMax - 8191));
        EXPECT_NE(std::vector<std::uint8_t>(two.begin(), two.begin() + 8192), std::vector<std::uint8_t>(8192, 0x42));
        EXPECT_EQ(std::vector<std::uint8_t>(two.begin() + 8192, two.end()), std::vector<std::uint8_t>(808, 0x42));
    });
}

TEST(Plugin, NullKeysAreRefused) {
    in_fresh_process([] {
        LoadedPlugin loaded;
        const Plugin plugin = loaded.plugin();
        const auto& table = plugin.table();
        // Raw table calls with a null key pointer: set_master_key fails and installs nothing, and
        // create_reencryptor returns no object.
        EXPECT_FALSE(table.set_master_key(plugin.object(), nullptr));
        EXPECT_FALSE(plugin.is_kyv_initialized());
        const kyv_pair none = table.create_reencryptor(plugin.object(), key_of(key_a()).into_raw(), nullptr);
        EXPECT_EQ(none.object, nullptr);
        // A CipherKey that wraps null is refused through the Plugin wrapper as well.
        EXPECT_FALSE(plugin.create_reencryptor(CipherKey::from(nullptr), key_of(key_b())).has_value());
    });
}

TEST(Plugin, BlockSliceToArray) {
    std::vector<std::uint8_t> buf(8193);
    // Only a span of exactly 8192 bytes converts, and the resulting array points at the same
    // memory.
    const auto page = block_slice_to_array_mut(std::span<std::uint8_t>(buf).first(8192));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->data(), buf.data());
    // Empty, one byte, one short and one over all give no array.
    for (std::size_t len : {0U, 1U, 8191U, 8193U}) {
        EXPECT_FALSE(block_slice_to_array_mut(std::span<std::uint8_t>(buf).first(len)).has_value()) << len;
    }
}

}  // namespace
