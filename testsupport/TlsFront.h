#pragma once
// HTTPS for tests: a self-signed certificate for 127.0.0.1, localhost and any further names, made afresh per
// fixture, and a TLS front on a free loopback port that decrypts each connection and passes it
// on to a plain server (an HttpServer, say). Clients trust caFile() and nothing else.

#include "testsupport/TempHome.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::testsupport {

class TlsFront {
public:
    // `hostNames`: further names the certificate is valid for.
    explicit TlsFront(uint16_t backendPort, std::vector<std::string> hostNames = {});
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    uint16_t port() const;
    std::string url() const;                          // "https://127.0.0.1:<port>"
    std::filesystem::path caFile() const;             // the certificate, PEM

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace ostrel::testsupport
