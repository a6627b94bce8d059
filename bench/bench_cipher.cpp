// Throughput of Kuznyechik counter mode as the plug-in uses it (a new context
// for every 8192-byte page), with one context moved by seek, through each
// implementation this processor can run, of the plug-in's reencrypt_db_block,
// and of OpenSSL's GOST provider measured side by side by `openssl speed`;
// prints the ratios at the end.
//
// Options besides Google Benchmark's own:
//   --openssl_seconds=N   how long `openssl speed` runs (default 3)
//   --no_openssl          skip the OpenSSL measurement
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cipherkit/cipher128.hpp"
#include "kuznyechik.hpp"
#include "kyv_crypto/kyv_crypto_plugin.hpp"

namespace {

// Each iteration of every benchmark processes one buffer of this many bytes, so the byte counts,
// the `openssl speed -bytes` argument and the pages-per-second figure all rest on it.
constexpr std::size_t kPage = 8192;
// Used both to register the benchmark and to look up its rate in the summary, so the two must stay
// the same string.
constexpr const char* kCtrName = "ctr_8192_new_context";
constexpr const char* kReencryptName = "reencrypt_db_block";

// Byte i is (seed + 7·i) mod 256, so seed 1 gives 1, 8, 15, …; the different seeds give the two
// keys of the re-encryptor distinct values.
std::array<std::uint8_t, 32> bench_key(std::uint8_t seed) {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) {
        k[i] = static_cast<std::uint8_t>(seed + 7 * i);
    }
    return k;
}

// Byte i is (29·i + 1) mod 256: 1, 30, 59, …; the page is encrypted in place, so its content
// changes from one iteration to the next.
std::vector<std::uint8_t> bench_page() {
    std::vector<std::uint8_t> page(kPage);
    for (std::size_t i = 0; i < page.size(); ++i) {
        page[i] = static_cast<std::uint8_t>(i * 29 + 1);
    }
    return page;
}

// The library as the plug-in calls it: build, seek, apply, drop per page.
void ctr_new_context(benchmark::State& state) {
    const auto key = bench_key(1);
    const std::array<std::uint8_t, 8> iv = {1, 2, 3, 4, 5, 6, 7, 8};
    auto page = bench_page();
    // Page index; `block << 9` is block · 512, the number of 16-byte Kuznyechik blocks in one
    // 8192-byte page.
    std::uint64_t block = 0;
    for (auto _ : state) {
        cipherkit::KuznyechikCtr ctr(key, iv);
        // On failure the run is flagged as an error and left, and `Collecting` then records no
        // rate for it.
        if (!ctr.seek(block << 9) || !ctr.apply_keystream(page)) {
            state.SkipWithError("counter mode failed");
            break;
        }
        // Keeps the in-place writes to the page from being optimised away.
        benchmark::DoNotOptimize(page.data());
        ++block;
    }
    // Google Benchmark turns this into the `bytes_per_second` counter that `Collecting` reads.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPage));
}

// One context for every buffer, moved by seek: the difference to
// ctr_8192_new_context is the per-page set-up (key schedule, wipe).
void ctr_one_context(benchmark::State& state) {
    const auto key = bench_key(1);
    const std::array<std::uint8_t, 8> iv = {1, 2, 3, 4, 5, 6, 7, 8};
    auto page = bench_page();
    // Built once outside the loop, so only seek and apply are timed.
    cipherkit::KuznyechikCtr ctr(key, iv);
    std::uint64_t block = 0;
    for (auto _ : state) {
        if (!ctr.seek(block << 9) || !ctr.apply_keystream(page)) {
            state.SkipWithError("counter mode failed");
            break;
        }
        benchmark::DoNotOptimize(page.data());
        ++block;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPage));
}

// One implementation of the bulk step, chosen explicitly.
void ctr_impl(benchmark::State& state, const cipherkit::detail::CtrImpl* impl) {
    const auto key = bench_key(2);
    const std::uint8_t iv[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    auto page = bench_page();
    std::uint64_t block = 0;
    for (auto _ : state) {
        // A fresh state each iteration, as in ctr_new_context, but the bulk step goes through the
        // given implementation rather than the active one.
        cipherkit::detail::CtrState ctr;
        cipherkit::detail::ctr_init(ctr, key.data(), iv);
        cipherkit::detail::ctr_seek(ctr, block << 9);
        // Input and output are the same pointer, so the page is transformed in place; a non-zero
        // return counts as failure.
        if (cipherkit::detail::ctr_apply(ctr, *impl, page.data(), page.data(), page.size()) != 0) {
            state.SkipWithError("counter mode failed");
            break;
        }
        benchmark::DoNotOptimize(page.data());
        ++block;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPage));
}

// The plug-in's re-encryption of one page: two counter-mode passes.
void reencrypt_db_block(benchmark::State& state) {
    // The re-encryptor is made once, from keys with seeds 3 and 4; each iteration then costs one
    // page through both keystreams.
    const kyv_crypto_plugin::Plugin plugin(kyv_crypto_get_plugin());
    auto re = plugin.create_reencryptor(kyv_crypto_plugin::CipherKey::copy_of(bench_key(3)),
                                        kyv_crypto_plugin::CipherKey::copy_of(bench_key(4)));
    if (!re) {
        state.SkipWithError("no re-encryptor");
        return;
    }
    auto page = bench_page();
    std::uint64_t block = 0;
    for (auto _ : state) {
        // The fixed 16384 and the running page index are passed with each page.
        if (!re->reencrypt_db_block(std::span<std::uint8_t, kPage>(page.data(), kPage), 16384, block)) {
            state.SkipWithError("reencrypt_db_block failed");
            break;
        }
        benchmark::DoNotOptimize(page.data());
        ++block;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPage));
}

// Console output as usual; keeps each benchmark's bytes per second.
class Collecting : public benchmark::ConsoleReporter {
public:
    // Only error-free runs that carry the counter are kept, keyed by benchmark name; a later run
    // with the same name overwrites an earlier one. Output is then passed on to the console
    // unchanged.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (!run.error_occurred && it != run.counters.end()) {
                rates[run.benchmark_name()] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

// `openssl speed` with the GOST provider: bytes per second, or nothing.
std::optional<double> openssl_speed(int seconds) {
    // `-bytes 8192` matches kPage so the figures compare buffer for buffer; stderr is discarded.
    const std::string cmd =
        "openssl speed -provider gostprov -provider default -evp kuznyechik-ctr -bytes 8192 "
        "-seconds " +
        std::to_string(seconds) + " 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::optional<double> rate;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        // The result line: "kuznyechik-ctr   143753.22k" (thousands of bytes per second).
        if (std::strncmp(line, "kuznyechik-ctr", 14) == 0) {
            char* end = nullptr;
            const double k = std::strtod(line + 14, &end);
            // Accepted only if a number was read and is followed at once by 'k'; "143753.22k"
            // gives 143753220 bytes per second.
            if (end != line + 14 && *end == 'k') {
                rate = k * 1000.0;
            }
        }
    }
    // A non-zero exit status discards any rate already parsed.
    if (pclose(pipe) != 0) {
        return std::nullopt;
    }
    return rate;
}

// Decimal megabytes: 143753220 bytes per second gives 143.75.
double mb(double bytes_per_second) { return bytes_per_second / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    // Removes Google Benchmark's own flags from argv, so the loop below sees only this program's
    // options.
    benchmark::Initialize(&argc, argv);
    int openssl_seconds = 3;
    bool with_openssl = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--openssl_seconds=", 0) == 0) {
            // 18 is the length of "--openssl_seconds="; a non-number or zero parses to at most 0
            // and is raised to 1.
            openssl_seconds = std::max(1, std::atoi(arg.c_str() + 18));
        } else if (arg == "--no_openssl") {
            with_openssl = false;
        } else {
            std::fprintf(stderr, "bench_cipher: unknown option %s\n", arg.c_str());
            return 2;
        }
    }

    benchmark::RegisterBenchmark(kCtrName, ctr_new_context);
    benchmark::RegisterBenchmark("ctr_8192_one_context", ctr_one_context);
    for (const auto& impl : cipherkit::detail::ctr_impls()) {
        // The same "ctr_8192_impl/" + name string is rebuilt below to find each rate.
        benchmark::RegisterBenchmark((std::string("ctr_8192_impl/") + impl.name).c_str(), ctr_impl, &impl);
    }
    benchmark::RegisterBenchmark(kReencryptName, reencrypt_db_block);

    Collecting reporter;
    // Benchmarks excluded by Google Benchmark's filter leave no rate, and their summary lines are
    // skipped.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nSummary (MB/s = 10^6 bytes per second, 8192-byte buffers)\n");
    const auto ctr = reporter.rates.find(kCtrName);
    const auto re = reporter.rates.find(kReencryptName);
    if (ctr != reporter.rates.end()) {
        // Names the implementation chosen for this processor, which ctr_new_context goes through.
        std::printf("  counter mode, new context per buffer (%s): %9.1f MB/s\n", cipherkit::detail::ctr_active().name,
                    mb(ctr->second));
    }
    for (const auto& impl : cipherkit::detail::ctr_impls()) {
        const auto it = reporter.rates.find(std::string("ctr_8192_impl/") + impl.name);
        if (it != reporter.rates.end()) {
            std::printf("  counter mode, %-12s implementation:     %9.1f MB/s\n", impl.name, mb(it->second));
        }
    }
    if (re != reporter.rates.end()) {
        std::printf("  reencrypt_db_block per page:                %9.1f MB/s (%.0f pages/s)\n", mb(re->second),
                    re->second / static_cast<double>(kPage));
    }
    if (!with_openssl) {
        return 0;
    }
    const auto theirs = openssl_speed(openssl_seconds);
    if (!theirs) {
        std::printf("  openssl speed with the gostprov provider could not be run\n");
        // Exits 1 when OpenSSL gives no rate, whereas `--no_openssl` exits 0.
        return 1;
    }
    std::printf("  openssl speed -evp kuznyechik-ctr (gostprov): %8.1f MB/s\n", mb(*theirs));
    if (ctr != reporter.rates.end()) {
        // For example, 450 MB/s against OpenSSL's 143.75 MB/s is 3.13x, which meets the 3x goal.
        const double ratio = ctr->second / *theirs;
        std::printf("  ratio counter mode / OpenSSL:               %9.2fx (goal: at least 3x, %s)\n", ratio,
                    ratio >= 3.0 ? "met" : "NOT met");
    }
    for (const auto& impl : cipherkit::detail::ctr_impls()) {
        const auto it = reporter.rates.find(std::string("ctr_8192_impl/") + impl.name);
        if (it != reporter.rates.end()) {
            std::printf("  ratio %-12s implementation / OpenSSL: %9.2fx\n", impl.name, it->second / *theirs);
        }
    }
    if (re != reporter.rates.end()) {
        // reencrypt_db_block does two counter-mode passes per page, so its ratio is compared
        // against a single OpenSSL pass.
        std::printf("  ratio reencrypt_db_block / OpenSSL:         %9.2fx (two keystreams per page)\n",
                    re->second / *theirs);
    }
    return 0;
}
