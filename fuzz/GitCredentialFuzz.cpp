// What git hands the credential helper on its standard input, and what a caller sends the
// bridge's socket as JSON: any text gives a request (or none), and a request of valid UTF-8
// written as JSON reads back the same (the socket's reader repairs invalid bytes).

#include "FuzzSupport.h"

#include "OstrelGit/GitCredential.h"
#include "OstrelPlatform/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using ostrel::git::GitCredentialRequest;
    const std::string_view text = ostrel::fuzz::text(data, size);
    const GitCredentialRequest fromGit = GitCredentialRequest::parse(text);
    const auto again = GitCredentialRequest::fromJson(fromGit.json());
    if (!again || (ostrel::platform::Text::isValidUtf8(text) && !(*again == fromGit)))
        __builtin_trap();
    if (const auto fromSocket = GitCredentialRequest::fromJson(text)) {
        const auto written = GitCredentialRequest::fromJson(fromSocket->json());
        if (!written || !(*written == *fromSocket))
            __builtin_trap();
    }
    (void)ostrel::git::GitCredentialAnswer::fromJson(text);
    return 0;
}
