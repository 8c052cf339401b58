#pragma once
// A second copy of a bench's own program that runs with OpenSSL's stock AES-CTR, for the
// reference loops that stand for what the SSH library does alone. It starts with OPENSSL_CONF
// naming a configuration that sets a default property of its own ("?provider=default"), for
// which our AES-CTR provider steps aside (OstrelSessions/Ssh/AesCtrProvider.h); the child checks
// which provider the library's AES-256-CTR object lands on and says so in its first line, and
// the bench stops when it is not the default one. The parent then sends one request a line on
// the child's standard input and reads one line of answer.

#include "OstrelSessions/Ssh/LibSsh2.h"
#include "OstrelSessions/Ssh/SshOptions.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ostrel::bench {

// The options both the bench and its stock child connect with: the fixture's key, its host key
// taken as it comes (a loopback server of the bench's own).
inline sessions::SshOptions optionsFor(const std::string& host, int port, const std::string& user,
                                       const std::string& keyPath)
{
    sessions::SshOptions options(host, user);
    options.port = port;
    sessions::SshPrivateKey key;
    key.keyPath = keyPath;
    options.auth = {sessions::PrivateKeyAuth{key}};
    options.hostKeyVerifier = [](const sessions::HostKeyInfo&, std::function<void(bool)> done) { done(true); };
    return options;
}

// The first argument a bench's main() sees in the child.
inline constexpr const char* StockCipherChildFlag = "--stock-aes-ctr-child";

// The provider a context made from the SSH library's AES-256-CTR object runs on here.
inline std::string providerOfLegacyAes256Ctr()
{
    sessions::libssh2Ready();
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    std::string name = "none";
    if (context && EVP_CipherInit_ex(context, EVP_aes_256_ctr(), nullptr, nullptr, nullptr, 1) == 1)
        name = OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(EVP_CIPHER_CTX_get0_cipher(context)));
    EVP_CIPHER_CTX_free(context);
    return name;
}

class StockCipherChild {
public:
    explicit StockCipherChild(const std::vector<std::string>& arguments)
    {
        char folder[] = "/tmp/ostrel-stock-aes-ctr-XXXXXX";
        if (!::mkdtemp(folder))
            fail("no folder for the stock configuration");
        m_folder = folder;
        m_config = m_folder + "/openssl.cnf";
        std::ofstream(m_config) << "openssl_conf = init\n[init]\nalg_section = algorithms\n"
                                   "[algorithms]\ndefault_properties = ?provider=default\n";
        std::vector<std::string> env{"OPENSSL_CONF=" + m_config};
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("OPENSSL_CONF=", 0) != 0)
                env.emplace_back(*e);
        std::vector<std::string> argv{"/proc/self/exe", StockCipherChildFlag};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            fail("no pipes for the stock child");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        const auto pointers = [](std::vector<std::string>& texts) {
            std::vector<char*> out;
            for (auto& text : texts)
                out.push_back(text.data());
            out.push_back(nullptr);
            return out;
        };
        auto argp = pointers(argv);
        auto envp = pointers(env);
        if (::posix_spawn(&m_pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data()) != 0)
            fail("the stock child could not be started");
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_requests = ::fdopen(toChild[1], "w");
        m_answers = ::fdopen(fromChild[0], "r");
        const std::string provider = readLine();
        if (provider != "default")
            fail("the stock child's AES-CTR runs on '" + provider + "', not OpenSSL's default provider");
    }
    ~StockCipherChild()
    {
        if (m_requests)
            std::fclose(m_requests);     // the child ends at the end of its input
        if (m_answers)
            std::fclose(m_answers);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
        std::remove(m_config.c_str());
        ::rmdir(m_folder.c_str());
    }
    StockCipherChild(const StockCipherChild&) = delete;
    StockCipherChild& operator=(const StockCipherChild&) = delete;

    pid_t pid() const { return m_pid; }

    std::string ask(const std::string& request)
    {
        std::fprintf(m_requests, "%s\n", request.c_str());
        std::fflush(m_requests);
        return readLine();
    }

private:
    [[noreturn]] static void fail(const std::string& why)
    {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::exit(1);
    }
    std::string readLine()
    {
        char* line = nullptr;
        size_t size = 0;
        const ssize_t length = ::getline(&line, &size, m_answers);
        std::string out = length > 0 ? std::string(line, size_t(length)) : std::string();
        std::free(line);
        if (length <= 0)
            fail("the stock child ended");
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    pid_t m_pid = -1;
    std::string m_folder, m_config;
    std::FILE* m_requests = nullptr;
    std::FILE* m_answers = nullptr;
};

// The child's side: reads one request a line until its input ends, answering each with the
// line `answer` returns; first says which provider serves AES-256-CTR.
template <class Answer> int serveStockCipherRequests(Answer answer)
{
    std::printf("%s\n", providerOfLegacyAes256Ctr().c_str());
    std::fflush(stdout);
    char* line = nullptr;
    size_t size = 0;
    for (ssize_t length; (length = ::getline(&line, &size, stdin)) > 0;) {
        std::string request(line, size_t(length));
        if (request.back() == '\n')
            request.pop_back();
        std::printf("%s\n", answer(request).c_str());
        std::fflush(stdout);
    }
    std::free(line);
    return 0;
}

} // namespace ostrel::bench
