// `kyv_recrypt recrypt` against the machine's limits, measured in one run.
//
// Builds a synthetic shut-down cluster under an old master key through the
// plug-in (one 256 MiB segment, 640 relation files of 256 KiB to 1 MiB, 64
// lobref files), then times, on the same files:
//   - copying them and flushing the copies (what `cp -a` and `sync -f` do);
//   - re-encrypting their bytes in memory with the plug-in alone, on 1, 2,
//     4 and 8 threads sharing one re-encryptor (the scaling is the time on
//     one thread over the time on n; under `taskset` the threads share the
//     cores it allows), which shows whether kyv_recrypt's cap on its cipher
//     threads still leaves speed unused on this machine;
//   - `kyv_recrypt recrypt -y`, with its peak resident memory (from the
//     child's rusage).
// A second cluster of 2000 relation files of 16 KiB gives the cost per file.
// Prints the times and the ratios: limit / recrypt, where the limit is the
// larger of copy + flush and re-encryption alone on one thread, and copy +
// flush / recrypt, which a run that re-encrypts on several cores can reach.
// With several rounds, each round on fresh clusters, and the medians at the end.
//
//   bench_recrypt [--dir DIR] [--divisor N] [--rounds N] [--only cluster|small]
//                 [--recrypt PROGRAM]...
//     --dir      where the clusters are made (default: the current directory);
//                the same file system as the real data makes the figures mean most
//     --divisor  divides every size and count by N for a quick run (default 1)
//     --rounds   how many times everything is measured (default 1)
//     --only     measures the big cluster or the small files alone
//     --recrypt  the kyv_recrypt program to time (default: the one built beside
//                this benchmark); given several times, each round times every
//                program in turn, so that builds can be compared on a busy machine
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kyv_crypto/kyv_crypto_plugin.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kPage = kyv_crypto_plugin::kPageSize;
constexpr std::uint32_t kDbOid = 16384;

std::array<std::uint8_t, 32> master_key(unsigned seed) {
    std::array<std::uint8_t, 32> key{};
    for (unsigned i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(seed * 73U + i * 29U + 11U);
    }
    return key;
}

void write_bytes(const fs::path& path, const void* data, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs a program with its output thrown away; its status (128 + signal when
// killed) and its peak resident memory in KiB.
struct Outcome {
    int status = 0;
    long max_rss_kib = 0;
};

Outcome run_measured(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork");
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
        }
        std::vector<char*> argv;
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) {
        throw std::runtime_error("wait4");
    }
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_maxrss};
}

int run(const std::vector<std::string>& args) { return run_measured(args).status; }

struct File {
    fs::path path;
    std::uint64_t size;
    bool lobref;
};

// A shut-down data directory with key groups, a record of one database and
// its files, all under master key 1.
class SyntheticCluster {
public:
    SyntheticCluster(const fs::path& root, const kyv_crypto_plugin::Plugin& plugin) : root_(root), plugin_(plugin) {
        fs::remove_all(root_);
        std::string control(8192, '\0');
        control[16] = 1;  // shut down
        write_bytes(data() / "global" / "pg_control", control.data(), control.size());
        for (const auto& [group, seed] : {std::pair{std::string(), 1U}, std::pair{std::string("--new"), 2U}}) {
            const auto key = master_key(seed);
            const auto file_key = master_key(seed + 1000);
            const fs::path master = root_ / "keys" / ("master" + std::to_string(seed));
            const fs::path file = root_ / "keys" / ("file" + std::to_string(seed));
            write_bytes(master, key.data(), key.size());
            write_bytes(file, file_key.data(), file_key.size());
            std::vector<std::string> args{KYV_BIN_DIR "/kyv_mgr", "-d", data().string()};
            if (!group.empty()) {
                args.push_back(group);
            }
            for (const char* arg : {"init", "-m", "fs", "-k"}) {
                args.emplace_back(arg);
            }
            args.push_back(file.string());
            args.push_back(master.string());
            if (run(args) != 0) {
                throw std::runtime_error("kyv_mgr init failed");
            }
        }
    }

    fs::path data() const { return root_ / "data"; }
    fs::path storage() const { return root_ / "lobrefs"; }
    const std::vector<File>& files() const { return files_; }
    std::uint64_t bytes() const {
        std::uint64_t total = 0;
        for (const File& file : files_) {
            total += file.size;
        }
        return total;
    }

    // A relation file of `pages` pages, each with a log position, encrypted.
    void relation(std::uint32_t node, std::uint64_t pages) {
        const fs::path path = data() / "base" / std::to_string(kDbOid) / std::to_string(node);
        std::vector<std::uint8_t> content(pages * kPage);
        for (std::uint64_t p = 0; p < pages; ++p) {
            std::uint8_t* page = content.data() + p * kPage;
            for (std::size_t i = 0; i < kPage; ++i) {
                page[i] = static_cast<std::uint8_t>(i * 31 + p + node);
            }
            page[0] = 1;  // a log position: the page is encrypted
            if (!plugin_.ctr_db_block(std::span<std::uint8_t, kPage>(page, kPage), node, p)) {
                throw std::runtime_error("ctr_db_block failed");
            }
        }
        write_bytes(path, content.data(), content.size());
        files_.push_back(File{path, content.size(), false});
        record_ += "[[database.file]]\noid = " + std::to_string(node) + "\npath = \"" + path.string() + "\"\n";
    }

    void lobref(unsigned index, std::uint64_t size) {
        std::array<std::uint8_t, 16> uuid{};
        for (unsigned i = 0; i < uuid.size(); ++i) {
            uuid[i] = static_cast<std::uint8_t>(index * 7 + i);
        }
        static constexpr char digits[] = "0123456789abcdef";
        std::string hex;
        for (const std::uint8_t b : uuid) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        fs::path path = storage() / std::to_string(kDbOid);
        for (std::size_t i = 0; i < 32; i += 4) {
            path /= hex.substr(i, 4);
        }
        path += ".0";
        std::vector<std::uint8_t> content(size);
        for (std::size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<std::uint8_t>(i * 13 + index);
        }
        for (std::uint64_t at = 0; at < size; at += kPage) {
            const auto n = std::min<std::uint64_t>(kPage, size - at);
            if (!plugin_.ctr_lobref_block(std::span(content.data() + at, n), uuid, at)) {
                throw std::runtime_error("ctr_lobref_block failed");
            }
        }
        write_bytes(path, content.data(), content.size());
        files_.push_back(File{path, size, true});
        lobref_ids_ += (lobref_ids_.empty() ? "\"" : ", \"") + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" +
                       hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20) + "\"";
    }

    // Writes the record and flushes everything, so that no measurement pays for the setup.
    void finish() {
        const std::string text = "lobref_storage_path = \"" + storage().string() +
                                 "\"\n[[database]]\noid = " + std::to_string(kDbOid) +
                                 "\nname = \"bench\"\nlobrefs = [" + lobref_ids_ + "]\n" + record_;
        write_bytes(data() / "kyv" / "kyv_recrypt.toml", text.data(), text.size());
        ::sync();
    }

    // The time of `program --data-dir DATA recrypt -y`; its peak resident memory in `max_rss_kib`.
    double time_recrypt(const std::string& program, long& max_rss_kib) const {
        const auto start = Clock::now();
        const Outcome outcome = run_measured({program, "--data-dir", data().string(), "recrypt", "-y"});
        const double elapsed = seconds_since(start);
        if (outcome.status != 0) {
            throw std::runtime_error(program + " recrypt failed");
        }
        max_rss_kib = outcome.max_rss_kib;
        return elapsed;
    }

    // Copies every file beside the cluster and flushes the file system, as
    // `cp -a` and `sync -f` would; removes the copies afterwards.
    double time_copy() const {
        const fs::path target = root_ / "copy";
        std::vector<std::uint8_t> buffer(1U << 20);
        const auto start = Clock::now();
        std::size_t index = 0;
        for (const File& file : files_) {
            const int in = ::open(file.path.c_str(), O_RDONLY);
            const fs::path copy = target / std::to_string(index++ / 1000) / file.path.filename();
            fs::create_directories(copy.parent_path());
            const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0) {
                throw std::runtime_error("cannot copy " + file.path.string());
            }
            for (;;) {
                const ssize_t n = ::read(in, buffer.data(), buffer.size());
                if (n < 0) {
                    throw std::runtime_error("read failed");
                }
                if (n == 0) {
                    break;
                }
                if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) {
                    throw std::runtime_error("write failed");
                }
            }
            ::close(in);
            ::close(out);
        }
        const int dir = ::open(target.c_str(), O_RDONLY | O_DIRECTORY);
        if (dir < 0 || ::syncfs(dir) != 0) {
            throw std::runtime_error("syncfs failed");
        }
        ::close(dir);
        const double elapsed = seconds_since(start);
        fs::remove_all(target);
        ::sync();
        return elapsed;
    }

    // The plug-in's re-encryption of as many bytes, pages and chunks, in
    // memory, on `threads` threads: the files are cut into parts of up to
    // 1 MiB, which the threads take in turn into buffers of their own. One
    // re-encryptor serves them all.
    double time_reencrypt(unsigned threads) const {
        constexpr std::uint64_t kPart = 1U << 20;
        const auto old_key = master_key(1);
        const auto new_key = master_key(2);
        const auto reencryptor = plugin_.create_reencryptor(kyv_crypto_plugin::CipherKey::copy_of(old_key),
                                                            kyv_crypto_plugin::CipherKey::copy_of(new_key));
        if (!reencryptor) {
            throw std::runtime_error("no re-encryptor");
        }
        struct Part {
            bool lobref;
            std::uint64_t offset;
            std::uint64_t size;
        };
        std::vector<Part> parts;
        for (const File& file : files_) {
            for (std::uint64_t at = 0; at < file.size; at += kPart) {
                parts.push_back(Part{file.lobref, at, std::min(kPart, file.size - at)});
            }
        }
        std::vector<std::vector<std::uint8_t>> buffers(threads, std::vector<std::uint8_t>(kPart, 0x5a));
        const std::array<std::uint8_t, 16> uuid{};
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        const auto work = [&](std::vector<std::uint8_t>& buffer) {
            for (std::size_t i = next.fetch_add(1); i < parts.size(); i = next.fetch_add(1)) {
                const Part& part = parts[i];
                for (std::uint64_t at = 0; at < part.size; at += kPage) {
                    std::uint8_t* chunk = buffer.data() + at;
                    const auto n = std::min<std::uint64_t>(kPage, part.size - at);
                    const std::uint64_t offset = part.offset + at;
                    const bool ok = part.lobref
                                        ? reencryptor->reencrypt_lobref_block(std::span(chunk, n), uuid, offset)
                                        : reencryptor->reencrypt_db_block(std::span<std::uint8_t, kPage>(chunk, kPage),
                                                                          16385, offset / kPage);
                    if (!ok) {
                        failed = true;
                    }
                }
            }
        };
        const auto start = Clock::now();
        std::vector<std::thread> pool;
        for (unsigned t = 1; t < threads; ++t) {
            pool.emplace_back(work, std::ref(buffers[t]));
        }
        work(buffers[0]);
        for (std::thread& thread : pool) {
            thread.join();
        }
        const double elapsed = seconds_since(start);
        if (failed) {
            throw std::runtime_error("re-encryption failed");
        }
        return elapsed;
    }

private:
    fs::path root_;
    const kyv_crypto_plugin::Plugin& plugin_;
    std::vector<File> files_;
    std::string record_;
    std::string lobref_ids_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The figures of one program over all rounds.
// Threads of the re-encryption alone.
constexpr std::array<unsigned, 4> kCipherThreads = {1, 2, 4, 8};

struct Figures {
    std::vector<double> cluster_ratio;  // limit / recrypt
    std::vector<double> copy_ratio;     // copy + flush / recrypt
    // Re-encryption alone: time on one thread / time on kCipherThreads[i].
    std::array<std::vector<double>, kCipherThreads.size()> scaling;
    std::vector<double> cluster_seconds;
    std::vector<double> small_ms;  // per file
    std::vector<double> rss_mib;
};

void build_cluster(SyntheticCluster& cluster, std::uint64_t divisor) {
    cluster.relation(20000, 32768 / divisor);  // 256 MiB
    const std::uint64_t files = 640 / divisor;
    for (std::uint64_t i = 0; i < files; ++i) {
        // 32 to 128 pages, spread evenly.
        cluster.relation(static_cast<std::uint32_t>(20001 + i), 32 + (i * 37) % 97);
    }
    for (unsigned i = 0; i < 64 / divisor; ++i) {
        cluster.lobref(i, 256 * 1024 + i * 4096);
    }
    cluster.finish();
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir = fs::current_path();
    std::uint64_t divisor = 1;
    unsigned rounds = 1;
    bool big = true;
    bool small = true;
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (arg == "--divisor" && i + 1 < argc) {
            divisor = std::max<std::uint64_t>(1, std::strtoull(argv[++i], nullptr, 10));
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = static_cast<unsigned>(std::max<unsigned long>(1, std::strtoul(argv[++i], nullptr, 10)));
        } else if (arg == "--only" && i + 1 < argc &&
                   (std::string(argv[i + 1]) == "cluster" || std::string(argv[i + 1]) == "small")) {
            big = std::string(argv[++i]) == "cluster";
            small = !big;
        } else if (arg == "--recrypt" && i + 1 < argc) {
            programs.push_back(fs::absolute(argv[++i]).string());
        } else {
            std::fprintf(stderr,
                         "usage: %s [--dir DIR] [--divisor N] [--rounds N] [--only cluster|small] "
                         "[--recrypt PROGRAM]...\n",
                         argv[0]);
            return 2;
        }
    }
    if (programs.empty()) {
        programs.push_back(KYV_BIN_DIR "/kyv_recrypt");
    }
    try {
        const kyv_crypto_plugin::Plugin plugin(kyv_crypto_get_plugin());
        if (!plugin.set_master_key(kyv_crypto_plugin::CipherKey::copy_of(master_key(1)))) {
            throw std::runtime_error("cannot set the master key");
        }
        const fs::path root = dir / ("kyv-bench-recrypt-" + std::to_string(::getpid()));
        std::vector<Figures> figures(programs.size());
        for (unsigned round = 1; round <= rounds; ++round) {
            if (rounds > 1) {
                std::printf("round %u\n", round);
            }
            for (std::size_t p = 0; p < programs.size(); ++p) {
                Figures& mine = figures[p];
                if (programs.size() > 1) {
                    std::printf("%s\n", programs[p].c_str());
                }
                long rss = 0;
                if (big) {
                    SyntheticCluster cluster(root, plugin);
                    build_cluster(cluster, divisor);
                    const double mib = static_cast<double>(cluster.bytes()) / (1 << 20);
                    const double copy = cluster.time_copy();
                    std::array<double, kCipherThreads.size()> reencrypt_on{};
                    for (std::size_t t = 0; t < kCipherThreads.size(); ++t) {
                        reencrypt_on[t] = cluster.time_reencrypt(kCipherThreads[t]);
                    }
                    const double reencrypt = reencrypt_on[0];
                    const double recrypt = cluster.time_recrypt(programs[p], rss);
                    const double limit = std::max(copy, reencrypt);
                    mine.cluster_ratio.push_back(limit / recrypt);
                    mine.copy_ratio.push_back(copy / recrypt);
                    for (std::size_t t = 0; t < kCipherThreads.size(); ++t) {
                        mine.scaling[t].push_back(reencrypt / reencrypt_on[t]);
                    }
                    mine.cluster_seconds.push_back(recrypt);
                    mine.rss_mib.push_back(static_cast<double>(rss) / 1024);
                    std::printf("cluster: %zu files, %.0f MiB\n", cluster.files().size(), mib);
                    std::printf("  copy + flush         %7.3f s  %7.0f MiB/s\n", copy, mib / copy);
                    std::printf("  re-encryption alone  %7.3f s  %7.0f MiB/s\n", reencrypt, mib / reencrypt);
                    for (std::size_t t = 1; t < kCipherThreads.size(); ++t) {
                        std::printf("    on %u threads      %7.3f s  %7.0f MiB/s  scaling %.2fx\n", kCipherThreads[t],
                                    reencrypt_on[t], mib / reencrypt_on[t], reencrypt / reencrypt_on[t]);
                    }
                    std::printf("  kyv_recrypt recrypt  %7.3f s  %7.0f MiB/s  peak RSS %.1f MiB\n", recrypt,
                                mib / recrypt, static_cast<double>(rss) / 1024);
                    std::printf("  recrypt / max(copy, re-encryption) = %.2f  (limit / recrypt = %.2fx)\n",
                                recrypt / limit, limit / recrypt);
                    std::printf("  copy + flush / recrypt = %.2fx\n", copy / recrypt);
                    fs::remove_all(root);
                }
                if (small) {
                    SyntheticCluster cluster(root, plugin);
                    const std::uint64_t files = 2000 / divisor;
                    for (std::uint64_t i = 0; i < files; ++i) {
                        cluster.relation(static_cast<std::uint32_t>(30000 + i), 2);
                    }
                    cluster.finish();
                    const double copy = cluster.time_copy();
                    const double recrypt = cluster.time_recrypt(programs[p], rss);
                    const double n = static_cast<double>(files);
                    mine.small_ms.push_back(recrypt * 1000 / n);
                    std::printf("small files: %llu of 16 KiB\n", static_cast<unsigned long long>(files));
                    std::printf("  copy + flush         %7.3f s  %6.3f ms per file\n", copy, copy * 1000 / n);
                    std::printf("  kyv_recrypt recrypt  %7.3f s  %6.3f ms per file  peak RSS %.1f MiB\n", recrypt,
                                recrypt * 1000 / n, static_cast<double>(rss) / 1024);
                    fs::remove_all(root);
                }
                std::fflush(stdout);
            }
        }
        if (rounds > 1 || programs.size() > 1) {
            std::printf("medians over %u round(s):\n", rounds);
            for (std::size_t p = 0; p < programs.size(); ++p) {
                const Figures& mine = figures[p];
                std::printf("  %s\n", programs[p].c_str());
                if (big) {
                    std::printf(
                        "    cluster: recrypt %.3f s, limit / recrypt = %.2fx, copy + flush / recrypt = %.2fx, "
                        "peak RSS %.1f MiB\n",
                        median(mine.cluster_seconds), median(mine.cluster_ratio), median(mine.copy_ratio),
                        median(mine.rss_mib));
                    std::printf("    re-encryption alone, scaling:");
                    for (std::size_t t = 1; t < kCipherThreads.size(); ++t) {
                        std::printf(" %.2fx on %u threads%s", median(mine.scaling[t]), kCipherThreads[t],
                                    t + 1 < kCipherThreads.size() ? "," : "\n");
                    }
                }
                if (small) {
                    std::printf("    small files: %.3f ms per file\n", median(mine.small_ms));
                }
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_recrypt: %s\n", e.what());
        return 1;
    }
    return 0;
}
