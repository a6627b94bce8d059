// The plug-in called from many threads at once gives the bytes of a run on
// one thread; the ThreadSanitizer build runs these too.
#include <gtest/gtest.h>

#include <barrier>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "plugin_fixture.hpp"
#include "support/text.hpp"

namespace {

using namespace kyv_crypto_test;
using kyv_crypto_plugin::Reencryptor;

constexpr std::size_t kThreads = 8;

// One piece of work: a data page of a file, or a lobref value's bytes from
// a byte position on.
struct Item {
    bool lobref = false;
    std::uint32_t file = 0;
    std::uint64_t block = 0;
    std::array<std::uint8_t, 16> uuid{};
    std::uint64_t position = 0;
    std::vector<std::uint8_t> data;

    static Item page(std::uint32_t file, std::uint64_t block, std::vector<std::uint8_t> data) {
        Item item;
        item.file = file;
        item.block = block;
        item.data = std::move(data);
        return item;
    }
    static Item value(const std::array<std::uint8_t, 16>& uuid, std::uint64_t position,
                      std::vector<std::uint8_t> data) {
        Item item;
        item.lobref = true;
        item.uuid = uuid;
        item.position = position;
        item.data = std::move(data);
        return item;
    }
};

std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

// The golden page and lobref chunk, encrypted under the installed key A, then
// pages of several files (some with a zero LSN, which stay as they are) and
// lobref values across the 8192-byte steps of the re-encryptor.
std::vector<Item> make_items(const Plugin& plugin) {
    std::vector<Item> items;
    const Page golden = golden_page();
    Item page = Item::page(kGoldenFile, kGoldenBlock, std::vector<std::uint8_t>(golden.begin(), golden.end()));
    EXPECT_TRUE(plugin.ctr_db_block(std::span<std::uint8_t, kPageSize>(page.data.data(), kPageSize), kGoldenFile,
                                    kGoldenBlock));
    items.push_back(std::move(page));
    Item chunk = Item::value(golden_uuid(), kGoldenChunkPosition, golden_chunk());
    EXPECT_TRUE(plugin.ctr_lobref_block(chunk.data, chunk.uuid, chunk.position));
    items.push_back(std::move(chunk));

    std::mt19937_64 rng(21);
    for (std::uint64_t i = 0; i < 600; ++i) {
        Item p = Item::page(static_cast<std::uint32_t>(16384 + i % 5), i * 7, random_bytes(rng, kPageSize));
        if (i % 50 == 0) {
            std::fill(p.data.begin(), p.data.begin() + 8, std::uint8_t{0});
        }
        items.push_back(std::move(p));
    }
    const std::size_t lengths[] = {1, 100, 8191, 8192, 8193, 20000, 65536};
    for (std::uint64_t i = 0; i < 70; ++i) {
        std::array<std::uint8_t, 16> uuid{};
        const auto bytes = random_bytes(rng, uuid.size());
        std::copy(bytes.begin(), bytes.end(), uuid.begin());
        items.push_back(Item::value(uuid, (i % 4) * 8192, random_bytes(rng, lengths[i % std::size(lengths)])));
    }
    return items;
}

bool reencrypt(const Reencryptor& re, Item& item) {
    if (item.lobref) {
        return re.reencrypt_lobref_block(item.data, item.uuid, item.position);
    }
    return re.reencrypt_db_block(std::span<std::uint8_t, kPageSize>(item.data.data(), kPageSize), item.file,
                                 item.block);
}

// Runs `work(i)` for every i below `count` on kThreads threads started
// together, thread t taking t, t + kThreads, ..., so that the threads work on
// neighbouring items at the same time and share nothing else.
template <class F>
void on_threads(std::size_t count, F work) {
    std::barrier start(static_cast<std::ptrdiff_t>(kThreads));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (std::size_t i = t; i < count; i += kThreads) {
                work(i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

TEST(Threads, OneReencryptorOnManyThreadsGivesTheSequentialBytes) {
    in_fresh_process([] {
        LoadedPlugin loaded;
        const Plugin plugin = loaded.plugin();
        ASSERT_TRUE(plugin.set_master_key(key_of(key_a())));
        const auto re = plugin.create_reencryptor(key_of(key_a()), key_of(key_b()));
        ASSERT_TRUE(re.has_value());
        const std::vector<Item> items = make_items(plugin);

        std::vector<Item> sequential = items;
        for (Item& item : sequential) {
            ASSERT_TRUE(reencrypt(*re, item));
        }
        // The golden vectors under key B.
        const Page golden = golden_page();
        EXPECT_EQ(support::hex(std::span(sequential[0].data).first(8)), support::hex(std::span(golden).first(8)));
        EXPECT_EQ(sha256_hex(sequential[0].data.data(), kPageSize), kGoldenB.page_sha256);
        EXPECT_EQ(support::hex(sequential[1].data), kGoldenB.lobref);

        std::vector<Item> parallel = items;
        std::vector<char> ok(items.size(), 0);
        on_threads(parallel.size(), [&](std::size_t i) { ok[i] = reencrypt(*re, parallel[i]) ? 1 : 0; });
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(ok[i], 1) << "item " << i;
            EXPECT_TRUE(parallel[i].data == sequential[i].data) << "item " << i;
        }
    });
}

// The installed key set's transforms and the making of re-encryptors, from
// many threads at once.
TEST(Threads, InstalledKeyTransformsAndNewReencryptorsOnManyThreads) {
    in_fresh_process([] {
        LoadedPlugin loaded;
        const Plugin plugin = loaded.plugin();
        ASSERT_TRUE(plugin.set_master_key(key_of(key_a())));
        constexpr std::size_t kRounds = 64;
        const auto uuid = golden_uuid();
        std::vector<Page> pages(kRounds, golden_page());
        std::vector<std::vector<std::uint8_t>> chunks(kRounds, golden_chunk());
        std::vector<std::vector<std::uint8_t>> wal(kRounds, golden_wal());
        std::vector<Page> moved(kRounds);
        std::vector<char> ok(kRounds, 0);
        on_threads(kRounds, [&](std::size_t i) {
            // Each thread makes a re-encryptor of its own and moves an
            // installed-key page from key A to key B with it.
            const auto re = plugin.create_reencryptor(key_of(key_a()), key_of(key_b()));
            moved[i] = golden_page();
            ok[i] = plugin.is_kyv_initialized() && plugin.ctr_db_block(pages[i], kGoldenFile, kGoldenBlock) &&
                    plugin.ctr_lobref_block(chunks[i], uuid, kGoldenChunkPosition) &&
                    plugin.ctr_wal_block(wal[i], kGoldenWalPosition) && re.has_value() &&
                    plugin.ctr_db_block(moved[i], kGoldenFile, kGoldenBlock) &&
                    re->reencrypt_db_block(moved[i], kGoldenFile, kGoldenBlock);
        });
        for (std::size_t i = 0; i < kRounds; ++i) {
            ASSERT_EQ(ok[i], 1) << "round " << i;
            EXPECT_EQ(sha256_hex(pages[i].data(), kPageSize), kGoldenA.page_sha256) << "round " << i;
            EXPECT_EQ(support::hex(chunks[i]), kGoldenA.lobref) << "round " << i;
            EXPECT_EQ(support::hex(wal[i]), kGoldenA.wal) << "round " << i;
            EXPECT_EQ(sha256_hex(moved[i].data(), kPageSize), kGoldenB.page_sha256) << "round " << i;
        }
    });
}

// Transforms racing the installation of the key set: each either fails and
// leaves its bytes alone, or gives key A's bytes; none sees half a key set.
// The threads share nothing but the plug-in, so that only the plug-in can
// order the installation before the reads of the keys.
TEST(Threads, TransformsRacingTheInstallationSeeNoneOrAllOfIt) {
    in_fresh_process([] {
        LoadedPlugin loaded;
        const Plugin plugin = loaded.plugin();
        struct Seen {
            Page page{};
            std::vector<std::uint8_t> wal;
            bool changed_by_failure = false;
        };
        std::vector<Seen> seen(kThreads - 1);
        bool installed = false;
        std::barrier start(static_cast<std::ptrdiff_t>(kThreads));
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            start.arrive_and_wait();
            installed = plugin.set_master_key(key_of(key_a()));
        });
        for (Seen& mine : seen) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                // Until both transforms succeed, which they do once the key
                // set is installed.
                for (;;) {
                    mine.page = golden_page();
                    mine.wal = golden_wal();
                    const bool page_done = plugin.ctr_db_block(mine.page, kGoldenFile, kGoldenBlock);
                    const bool wal_done = plugin.ctr_wal_block(mine.wal, kGoldenWalPosition);
                    if ((!page_done && mine.page != golden_page()) || (!wal_done && mine.wal != golden_wal())) {
                        mine.changed_by_failure = true;
                    }
                    if (page_done && wal_done) {
                        break;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        ASSERT_TRUE(installed);
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_FALSE(seen[i].changed_by_failure) << "thread " << i;
            EXPECT_EQ(sha256_hex(seen[i].page.data(), kPageSize), kGoldenA.page_sha256) << "thread " << i;
            EXPECT_EQ(support::hex(seen[i].wal), kGoldenA.wal) << "thread " << i;
        }
    });
}

}  // namespace
