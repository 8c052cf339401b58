#pragma once
// A browser for the sign-in tests: curl following every redirect of an address, as a person's
// browser would from the provider's page back to the application's loopback listener. And the
// one-time codes of an authenticator app, from oathtool.

#include <string>

namespace ostrel::testsupport {

struct BrowserVisit {
    int exitCode = -1;       // curl's; 0 when every step answered
    int status = 0;          // the HTTP status of the last answer
    std::string finalUrl;    // where the redirects ended
    std::string body;        // the last answer's body
};

// Follows `url` with curl (at most 20 seconds, no proxy, cookies kept for the visit).
BrowserVisit visitInBrowser(const std::string& url);

// The authenticator-app code of a base32 secret, now or `stepsFromNow` 30-second steps away.
std::string totpCode(const std::string& base32Secret, int stepsFromNow = 0);

} // namespace ostrel::testsupport
