// Key texts of a mebibyte in every shape a crafted file can take (many begin lines and one
// end line, junk blocks, one huge block), read by Ostrel's key reader (the identity check of an
// import and the read before a connect) beside OpenSSL's own PEM reader given the same text
// (the reference: what reading the file costs a reader with no encrypted-block scan of its
// own). Milliseconds a read, median (lowest-highest) of the rounds, and the ratio ours /
// reference in speed (above 1: ours is faster). Each shape should take well under 50 ms.

#include "OstrelSessions/Keys/PrivateKeyReader.h"

#include "Summary.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace ostrel;

namespace {

std::string repeated(const std::string& line, const std::string& tail = "", size_t size = 1 << 20)
{
    std::string text;
    while (text.size() + line.size() + tail.size() <= size)
        text += line;
    return text + tail;
}

double millisecondsOf(const auto& read)
{
    const auto start = Clock::now();
    read();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void oursRead(const std::string& text)
{
    try {
        sessions::PrivateKeyReader::publicKey(text, std::string("wrong"));
    } catch (const std::exception&) {
    }
}

void opensslRead(const std::string& text)
{
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    char pass[] = "wrong";
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, pass);
    EVP_PKEY_free(key);
    BIO_free(bio);
    ERR_clear_error();
}

} // namespace

int main()
{
    const std::string begin = "-----BEGIN ENCRYPTED PRIVATE KEY-----\n";
    const std::string end = "-----END ENCRYPTED PRIVATE KEY-----\n";
    const std::pair<std::string, std::string> shapes[] = {
        {"PKCS#8 begin lines, one end", repeated(begin, end)},
        {"PKCS#8 begin lines alone", repeated(begin)},
        {"PKCS#8 small junk blocks", repeated(begin + "AAAA\n" + end)},
        {"PKCS#8 one block of junk", begin + repeated("QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB\n", end)},
        {"OpenSSH begin lines, one end",
         repeated("-----BEGIN OPENSSH PRIVATE KEY-----\n", "-----END OPENSSH PRIVATE KEY-----\n")},
        {"RSA begin lines, one end",
         repeated("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n", "-----END RSA PRIVATE KEY-----\n")},
    };
    const size_t rounds = bench::envNumber("OSTREL_KEY_READER_BENCH_ROUNDS", 7);
    std::printf("Key texts of 1 MiB, ms a read, median (lowest-highest) of %zu rounds; machine load %s\n", rounds,
                bench::machineLoad().c_str());
    std::printf("%-32s %26s %26s %8s\n", "shape", "ours", "OpenSSL PEM reader", "ratio");
    for (const auto& [name, text] : shapes) {
        std::vector<double> ours, reference;
        for (size_t round = 0; round < rounds; ++round) {
            ours.push_back(millisecondsOf([&, &text = text] { oursRead(text); }));
            reference.push_back(millisecondsOf([&, &text = text] { opensslRead(text); }));
        }
        std::sort(ours.begin(), ours.end());
        std::sort(reference.begin(), reference.end());
        const double ourMedian = ours[ours.size() / 2], referenceMedian = reference[reference.size() / 2];
        char ourText[64], referenceText[64];
        std::snprintf(ourText, sizeof ourText, "%.2f (%.2f-%.2f)", ourMedian, ours.front(), ours.back());
        std::snprintf(referenceText, sizeof referenceText, "%.2f (%.2f-%.2f)", referenceMedian, reference.front(),
                      reference.back());
        std::printf("%-32s %26s %26s %8.3g\n", name.c_str(), ourText, referenceText, referenceMedian / ourMedian);
        bench::summaryLine("key text 1 MiB: " + name, "OpenSSL PEM_read_bio_PrivateKey",
                           referenceMedian / ourMedian);
    }
}
