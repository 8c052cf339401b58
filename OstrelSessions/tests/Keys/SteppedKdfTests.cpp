// The stepped passphrase derivations at Ostrel's caps stop at a cancel, each of them: one that
// never looks at its cancel finishes its whole count, which on a slow machine is past the
// second an unlock is given to stop.

#include "OstrelSessions/Keys/SteppedKdf.h"

#include "OstrelPlatform/Error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace ostrel;
using namespace ostrel::sessions;

TEST(SteppedKdf, EveryDerivationStopsAtACancel)
{
    const std::string sentence = "The unlock was cancelled.";
    platform::CancelSource source;
    source.cancel();
    const platform::CancelToken token = source.token();
    const SteppedKdf::Stop stop{token, sentence};
    const Bytes passphrase = toBytes("correct horse"), salt(16, 7);
    // The largest counts the key reader lets through.
    constexpr uint64_t Iterations = 1'000'000;
    const struct {
        const char* name;
        std::function<Bytes()> derive;
    } derivations[] = {
        {"PBKDF2", [&] { return SteppedKdf::pbkdf2(EVP_sha256(), passphrase, salt, Iterations, 32, stop); }},
        {"scrypt", [&] { return SteppedKdf::scrypt(passphrase, salt, 1 << 14, 8, 16, 32, stop); }},
        {"PKCS#12 key", [&] { return SteppedKdf::pkcs12(EVP_sha1(), passphrase, salt, 1, Iterations, 24, stop); }},
        {"PKCS#12 IV", [&] { return SteppedKdf::pkcs12(EVP_sha1(), passphrase, salt, 2, Iterations, 8, stop); }},
        {"PBKDF1", [&] { return SteppedKdf::pbkdf1(EVP_md5(), passphrase, salt, Iterations, 16, stop); }},
    };
    for (const auto& derivation : derivations) {
        SCOPED_TRACE(derivation.name);
        try {
            derivation.derive();
            ADD_FAILURE() << "derived in full past the cancel";
        } catch (const CancelledError& error) {
            EXPECT_EQ(std::string(error.what()), sentence);
        }
    }
}
