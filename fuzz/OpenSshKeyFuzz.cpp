// OpenSSH, PEM and PKCS#8 private key texts: the public half read, the key unlocked, or a
// sentence. The derivation cost caps keep a crafted key from making one input run for hours;
// the target lowers the bcrypt and PBKDF2 caps further, since a key just under the product's
// (hundreds of bcrypt rounds) takes seconds under the sanitizers and stopped long runs on
// time-outs. What the caps refuse is the same code at any cap.

#include "FuzzSupport.h"

#include "OstrelSessions/Keys/PrivateKeyReader.h"
#include "OstrelSessions/Keys/SshKeyLoader.h"

using namespace ostrel::sessions;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    PrivateKeyReader::lowerDerivationCaps(16, 10'000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(ostrel::fuzz::text(data, size));
    const std::optional<std::string> passphrase("fuzz");
    try {
        (void)PrivateKeyReader::publicKey(text, passphrase);
    } catch (const ostrel::Error&) {
    }
    try {
        (void)SshKeyLoader::unlock({.keyText = text, .passphrase = passphrase});
    } catch (const ostrel::Error&) {
    }
    (void)SshKeyLoader::isEncrypted(text);
    return 0;
}
