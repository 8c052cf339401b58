// AES-256-CTR the way the SSH library calls it, one 16-byte block per EVP_Cipher call: through
// our provider (OstrelSessions/Ssh/AesCtrProvider.h) beside OpenSSL's default provider taking
// the same 16-byte calls (the reference: what the library gets without ours), and the default
// provider in 32 KiB calls (the floor the provider's keystream steps approach). In rounds that
// take turns; nanoseconds a byte, median (lowest-highest), and the ratio ours / reference in
// throughput (above 1: ours is faster).

#include "OstrelSessions/Ssh/AesCtrProvider.h"
#include "OstrelSessions/Ssh/LibSsh2.h"

#include "Summary.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace ostrel;

namespace {

const size_t Bytes = bench::envNumber("OSTREL_AES_CTR_BENCH_MIB", 256) << 20;

// Seconds to run `Bytes` through a fresh context of `cipher` in calls of `call` bytes.
double timeCalls(const EVP_CIPHER* cipher, size_t call)
{
    std::vector<unsigned char> key(32, 7), iv(16, 9), buffer(32 * 1024, 1);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (!context || EVP_CipherInit_ex(context, cipher, nullptr, key.data(), iv.data(), 1) != 1) {
        std::fprintf(stderr, "the cipher could not be started\n");
        std::exit(1);
    }
    const auto start = Clock::now();
    for (size_t done = 0; done < Bytes;)
        for (size_t at = 0; at + call <= buffer.size() && done < Bytes; at += call, done += call)
            EVP_Cipher(context, buffer.data() + at, buffer.data() + at, unsigned(call));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EVP_CIPHER_CTX_free(context);
    return seconds;
}

} // namespace

int main()
{
    if (!sessions::libssh2Ready())
        return 1;
    EVP_CIPHER* ours = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", (std::string("provider=") + sessions::AesCtrProviderName).c_str());
    EVP_CIPHER* stock = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", "provider=default");
    if (!ours || !stock) {
        std::fprintf(stderr, "our AES-CTR provider is not installed\n");
        return 1;
    }
    const size_t rounds = bench::envNumber("OSTREL_AES_CTR_BENCH_ROUNDS", 5);
    std::printf("AES-256-CTR, %zu MiB a way, median (lowest-highest) of %zu rounds; machine load %s\n", Bytes >> 20,
                rounds, bench::machineLoad().c_str());
    struct Way {
        const char* name;
        std::function<double()> run;
        bench::Spread nanosecondsPerByte{};
    };
    std::vector<Way> ways = {
        {"ours, 16-byte calls", [&] { return timeCalls(ours, 16); }},
        {"default provider, 16-byte calls", [&] { return timeCalls(stock, 16); }},
        {"default provider, 32 KiB calls", [&] { return timeCalls(stock, 32 * 1024); }},
    };
    // For profiling: "0" runs ours only.
    const std::string only = std::getenv("OSTREL_AES_CTR_BENCH_WAYS") ? std::getenv("OSTREL_AES_CTR_BENCH_WAYS") : "012";
    for (size_t round = 0; round < rounds; ++round)
        for (size_t i = 0; i < ways.size(); ++i)
            if (only.find(char('0' + i)) != std::string::npos)
                ways[i].nanosecondsPerByte.values.push_back(ways[i].run() * 1e9 / double(Bytes));
    for (const Way& way : ways)
        std::printf("  %-34s %s ns a byte\n", way.name, way.nanosecondsPerByte.text("%.3f").c_str());
    if (!ways[0].nanosecondsPerByte.empty() && !ways[1].nanosecondsPerByte.empty()) {
        const double ratio = ways[1].nanosecondsPerByte.median() / ways[0].nanosecondsPerByte.median();
        std::printf("  ratio ours / default provider in 16-byte calls %.2f\n", ratio);
        bench::summaryLine("AES-256-CTR in 16-byte calls", "OpenSSL default provider, 16-byte calls", ratio);
    }
    EVP_CIPHER_free(ours);
    EVP_CIPHER_free(stock);
    return 0;
}
