// Every key block that enters or is made by the plug-in is zeroed before it
// is freed, seen by replacing malloc and free in this test program.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "alloc_watch.hpp"
#include "plugin_fixture.hpp"

namespace {

using namespace kyv_crypto_test;

// A key the test allocates and watches.
CipherKey watched_key(const std::array<std::uint8_t, 32>& bytes) {
    // The key's storage is registered before the plug-in allocates anything, so watched keys come
    // first in alloc_watch::blocks(). The tests below rely on this when they take old and new as
    // blocks 0 and 1.
    CipherKey key = key_of(bytes);
    alloc_watch::watch(key.data());
    return key;
}

class Wipe : public ::testing::Test {
protected:
    // Every test in this fixture reads allocation records, so without a replaced allocator there
    // is nothing to check and the test is skipped rather than failed.
    void SetUp() override {
        if (!alloc_watch::available()) {
            GTEST_SKIP() << "malloc cannot be replaced under a sanitizer";
        }
    }
};

TEST_F(Wipe, CreateReencryptorAndReleaseWipeEveryKey) {
    in_fresh_process([] {
        LoadedPlugin loaded;
        const Plugin plugin = loaded.plugin();
        // Recording starts before the keys are made, so both the caller's key blocks and the
        // plug-in's own allocations are listed.
        alloc_watch::start();
        CipherKey old_key = watched_key(key_a());
        CipherKey new_key = watched_key(key_b());
        // Moving the keys hands their blocks to the plug-in, which must zero and free them itself.
        auto re = plugin.create_reencryptor(std::move(old_key), std::move(new_key));
        ASSERT_TRUE(re.has_value());
        // Old, new, the four sub-keys, and the 32-byte re-encryptor object
        // itself, which the caller frees after the release.
        auto blocks = alloc_watch::blocks();
        ASSERT_EQ(blocks.size(), 7u);
        EXPECT_TRUE(blocks[0].freed && blocks[0].zero_at_free) << "old key";
        EXPECT_TRUE(blocks[1].freed && blocks[1].zero_at_free) << "new key";
        EXPECT_LT(blocks[1].free_order, blocks[0].free_order) << "new is released before old";
        // Blocks 2 to 5 are the plug-in's sub-keys, which the live re-encryptor still holds.
        for (std::size_t i = 2; i < 6; ++i) {
            EXPECT_TRUE(blocks[i].from_plugin);
            EXPECT_FALSE(blocks[i].freed) << "sub-key " << i - 2 << " is still in use";
        }

        EXPECT_TRUE(blocks[6].from_plugin);
        EXPECT_FALSE(blocks[6].freed);

        // Releasing the re-encryptor must zero and free the four sub-keys and then free the
        // object.
        re.reset();
        blocks = alloc_watch::blocks();
        alloc_watch::stop();
        ASSERT_EQ(blocks.size(), 7u);
        EXPECT_TRUE(blocks[6].freed);
        EXPECT_GT(blocks[6].free_order, blocks[5].free_order) << "the object is freed after its keys";
        for (std::size_t i = 2; i < 6; ++i) {
            EXPECT_TRUE(blocks[i].freed && blocks[i].zero_at_free) << "sub-key " << i - 2;
            if (i > 2) {
                // Each sub-key must be freed after the one before it, from block 2 up to block 5.
                EXPECT_LT(blocks[i - 1].free_order, blocks[i].free_order) << "released in field order";
            }
        }
    });
}

TEST_F(Wipe, SetMasterKeyWipesWhatItDoesNotKeep) {
    in_fresh_process([] {
        LoadedPlugin loaded;
        const Plugin plugin = loaded.plugin();
        alloc_watch::start();
        // The installed key set keeps only its derived sub-keys. The caller's master key block is
        // zeroed and freed once installation is done.
        ASSERT_TRUE(plugin.set_master_key(watched_key(key_a())));
        auto blocks = alloc_watch::blocks();
        ASSERT_EQ(blocks.size(), 4u);  // the master key and three sub-keys, kept
        EXPECT_TRUE(blocks[0].freed && blocks[0].zero_at_free);
        for (std::size_t i = 1; i < 4; ++i) {
            EXPECT_TRUE(blocks[i].from_plugin);
            EXPECT_FALSE(blocks[i].freed);
        }

        // Recording starts afresh here, so the three kept sub-keys, which are still unfreed, are
        // not among the blocks checked below.
        alloc_watch::start();
        // A second installation is refused. Its key and anything derived from it must still be
        // zeroed and freed.
        EXPECT_FALSE(plugin.set_master_key(watched_key(key_b())));
        blocks = alloc_watch::blocks();
        alloc_watch::stop();
        // There is at least the passed key itself.
        ASSERT_GE(blocks.size(), 1u);
        for (const auto& b : blocks) {
            EXPECT_TRUE(b.freed && b.zero_at_free);
        }
    });
}

TEST_F(Wipe, RacingInstallersWipeTheLosersKeys) {
    in_fresh_process([] {
        LoadedPlugin loaded;
        const Plugin plugin = loaded.plugin();
        constexpr int kThreads = 6;
        alloc_watch::start();
        std::vector<CipherKey> keys;
        for (int t = 0; t < kThreads; ++t) {
            auto bytes = key_a();
            // Changing the first byte makes each thread's key distinct.
            bytes[0] = static_cast<std::uint8_t>(t);
            keys.push_back(watched_key(bytes));
        }
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Each key is moved out of the shared vector before the barrier, so all installers
                // reach set_master_key at nearly the same moment.
                CipherKey key = std::move(keys[static_cast<std::size_t>(t)]);
                start.arrive_and_wait();
                (void)plugin.set_master_key(std::move(key));
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        const auto blocks = alloc_watch::blocks();
        alloc_watch::stop();
        int kept = 0;
        for (const auto& b : blocks) {
            // A block still alive at the end must be one the plug-in made. Everything freed,
            // whether master keys or the losers' sub-keys, must have been zeroed first.
            if (!b.freed) {
                EXPECT_TRUE(b.from_plugin);
                ++kept;
            } else {
                EXPECT_TRUE(b.zero_at_free);
            }
        }
        // Exactly one installer wins, so only its three sub-keys stay alive; a count of six would
        // mean a loser's key set was kept too.
        EXPECT_EQ(kept, 3);  // the winner's three sub-keys
    });
}

}  // namespace
