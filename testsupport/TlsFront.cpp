#include "testsupport/TlsFront.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ostrel::testsupport {

namespace {

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("TLS fixture: ") + what);
}

// A self-signed P-256 certificate valid for a day, for 127.0.0.1, localhost and `hostNames`.
std::pair<EVP_PKEY*, X509*> makeCertificate(const std::vector<std::string>& hostNames)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key, "key");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::getpid()) ^ time(nullptr));
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    std::string names = "IP:127.0.0.1,DNS:localhost";
    for (const auto& host : hostNames)
        names += ",DNS:" + host;
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, names.c_str()},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        check(ext, "extension");
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");
    return {key, cert};
}

// Copies bytes both ways until either side closes.
void pump(SSL* ssl, int tlsFd, int plainFd)
{
    char buffer[16384];
    for (;;) {
        pollfd fds[2] = {{tlsFd, POLLIN, 0}, {plainFd, POLLIN, 0}};
        if (SSL_pending(ssl) == 0 && ::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const int got = SSL_read(ssl, buffer, sizeof buffer);
            if (got <= 0)
                return;
            if (::send(plainFd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got)
                return;
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::recv(plainFd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            if (SSL_write(ssl, buffer, static_cast<int>(got)) != got)
                return;
        }
    }
}

} // namespace

// Guards connections and threads.
struct TlsFront::Impl {
    uint16_t backendPort = 0;
    int listener = -1;
    uint16_t port = 0;
    SSL_CTX* context = nullptr;
    std::unique_ptr<TempDir> folder;
    std::mutex mutex;
    std::vector<int> connections;
    std::vector<std::thread> threads;
    bool stopping = false;
    std::thread acceptor;

    void serve(int fd)
    {
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        const int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(backendPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (SSL_accept(ssl) == 1 && ::connect(plain, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            pump(ssl, fd, plain);
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(plain);
        ::shutdown(fd, SHUT_RDWR);
    }
};

TlsFront::TlsFront(uint16_t backendPort, std::vector<std::string> hostNames) : m_impl(std::make_shared<Impl>())
{
    auto& impl = *m_impl;
    impl.backendPort = backendPort;
    impl.folder = std::make_unique<TempDir>("ostrel-tls");
    auto [key, cert] = makeCertificate(hostNames);
    {
        FILE* out = fopen(caFile().c_str(), "w");
        check(out && PEM_write_X509(out, cert) == 1, "write certificate");
        fclose(out);
    }
    impl.context = SSL_CTX_new(TLS_server_method());
    check(impl.context && SSL_CTX_use_certificate(impl.context, cert) == 1
              && SSL_CTX_use_PrivateKey(impl.context, key) == 1,
          "context");
    X509_free(cert);
    EVP_PKEY_free(key);

    impl.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(impl.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
              && ::listen(impl.listener, 64) == 0,
          "listen");
    socklen_t length = sizeof address;
    ::getsockname(impl.listener, reinterpret_cast<sockaddr*>(&address), &length);
    impl.port = ntohs(address.sin_port);

    impl.acceptor = std::thread([self = m_impl.get()] {
        for (;;) {
            const int fd = ::accept4(self->listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            std::lock_guard lock(self->mutex);
            if (self->stopping) {
                ::close(fd);
                return;
            }
            self->connections.push_back(fd);
            self->threads.emplace_back([self, fd] { self->serve(fd); });
        }
    });
}

TlsFront::~TlsFront()
{
    auto& impl = *m_impl;
    {
        std::lock_guard lock(impl.mutex);
        impl.stopping = true;
        for (int fd : impl.connections)
            ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(impl.listener, SHUT_RDWR);
    impl.acceptor.join();
    ::close(impl.listener);
    for (auto& thread : impl.threads)
        thread.join();
    for (int fd : impl.connections)
        ::close(fd);
    SSL_CTX_free(impl.context);
}

uint16_t TlsFront::port() const
{
    return m_impl->port;
}

std::string TlsFront::url() const
{
    return "https://127.0.0.1:" + std::to_string(m_impl->port);
}

std::filesystem::path TlsFront::caFile() const
{
    return m_impl->folder->path() / "ca.pem";
}

} // namespace ostrel::testsupport
