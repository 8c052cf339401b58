#include "OstrelCrashReports/ReportClient.h"

#include "OstrelCrashReports/CrashHandler.h"
#include "OstrelPlatform/CallStack.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Http.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <link.h>

#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <sys/utsname.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace ostrel::crashreports {

namespace {

using namespace std::chrono_literals;

bool isHex32(std::string_view text)
{
    return text.size() == 32
           && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

class HttpTransport final : public Transport {
public:
    explicit HttpTransport(std::optional<std::filesystem::path> caFile) : m_http(options(caFile)) {}

    bool post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
              const std::string& body) override
    {
        platform::HttpRequest request;
        request.method = "POST";
        request.url = url;
        request.headers = headers;
        request.body = toBytes(body);
        try {
            const auto response = m_http.send(request);
            return response.status >= 200 && response.status < 300;
        } catch (const platform::HttpError& error) {
            syslog(LOG_NOTICE, "ostrel: crash report not delivered: %s", error.detail().c_str());
            return false;
        }
    }

private:
    static platform::Http::Options options(const std::optional<std::filesystem::path>& caFile)
    {
        platform::Http::Options options;
        options.timeout = std::chrono::seconds(15);
        options.connectTimeout = std::chrono::seconds(10);
        if (caFile)
            options.trustedCertificates = caFile->string();
        return options;
    }
    platform::Http m_http;
};

struct Queued {
    std::string body;
    std::filesystem::path pendingFile;   // removed once delivered
};

std::string hostName()
{
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

std::string localTimeZone()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_zone ? local.tm_zone : "";
}

// Names the frames of an earlier crash when the same image is loaded now.
std::string symbolFor(const PendingCrash::Frame& frame)
{
    struct Search {
        const std::string* path;
        uintptr_t base = 0;
        bool found = false;
    } search{&frame.image};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& s = *static_cast<Search*>(data);
            std::string name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "";
            if (name.empty()) {
                char self[4096] = {};
                const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
                name = n > 0 ? std::string(self, static_cast<size_t>(n)) : "";
            }
            if (name == *s.path) {
                s.base = info->dlpi_addr;
                s.found = true;
                return 1;
            }
            return 0;
        },
        &search);
    if (!search.found || frame.image.empty())
        return {};
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(search.base + frame.offset), &info) == 0 || !info.dli_sname)
        return {};
    return platform::CallStack::demangle(info.dli_sname);
}

Event crashEvent(const PendingCrash& crash)
{
    Stacktrace trace;
    for (auto it = crash.frames.rbegin(); it != crash.frames.rend(); ++it) {
        Frame frame;
        frame.function = symbolFor(*it);
        frame.package = it->image;
        frame.instructionAddress = fmt::format("0x{:x}", it->offset);
        trace.frames.push_back(std::move(frame));
    }
    Event event;
    event.level = Level::Fatal;
    const auto name = CrashHandler::signalName(crash.signal);
    event.exceptions.push_back({name, fmt::format("{} at 0x{:x}", name, crash.faultAddress), trace});
    ThreadRecord thread;
    thread.crashed = true;
    thread.stacktrace = std::move(trace);
    event.threads.push_back(std::move(thread));
    return event;
}

} // namespace

std::optional<Endpoint> Endpoint::parse(std::string_view dsn)
{
    const size_t schemeEnd = dsn.find("://");
    if (schemeEnd == std::string_view::npos)
        return std::nullopt;
    Endpoint endpoint;
    endpoint.scheme = std::string(dsn.substr(0, schemeEnd));
    if (endpoint.scheme != "https" && endpoint.scheme != "http")
        return std::nullopt;
    auto rest = dsn.substr(schemeEnd + 3);
    const size_t at = rest.find('@');
    const size_t slash = rest.rfind('/');
    if (at == std::string_view::npos || slash == std::string_view::npos || slash < at)
        return std::nullopt;
    endpoint.publicKey = std::string(rest.substr(0, at));
    endpoint.hostAndPort = std::string(rest.substr(at + 1, slash - at - 1));
    endpoint.projectId = std::string(rest.substr(slash + 1));
    if (!isHex32(endpoint.publicKey) || endpoint.hostAndPort.empty() || endpoint.projectId.empty()
        || endpoint.projectId.find_first_not_of("0123456789") != std::string::npos
        || endpoint.hostAndPort.find('/') != std::string::npos)
        return std::nullopt;
    return endpoint;
}

std::string Endpoint::ingestUrl() const
{
    return scheme + "://" + hostAndPort + "/api/" + projectId + "/events";
}

std::shared_ptr<Transport> makeCurlTransport(std::optional<std::filesystem::path> caFile)
{
    return std::make_shared<HttpTransport>(std::move(caFile));
}

struct ReportClient::Impl {
    ClientOptions options;
    std::optional<Endpoint> endpoint;

    // Guards queue, busy, stopping and user.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Queued> queue;
    bool busy = false;
    bool stopping = false;
    std::optional<User> user;
    std::thread worker;

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty())
                return;
            Queued next = std::move(queue.front());
            queue.pop_front();
            busy = true;
            lock.unlock();
            const bool delivered = endpoint && options.transport
                                   && options.transport->post(endpoint->ingestUrl(), headers(), next.body);
            if (delivered && !next.pendingFile.empty()) {
                std::error_code ignored;
                std::filesystem::remove(next.pendingFile, ignored);
            }
            lock.lock();
            busy = false;
            changed.notify_all();
        }
    }

    std::vector<std::pair<std::string, std::string>> headers() const
    {
        return {{"Content-Type", "application/json"},
                {"X-Report-Key", endpoint->publicKey},
                {"User-Agent", "ostrel-report-client/" OSTREL_VERSION}};
    }

    void prepare(Event& event)
    {
        if (event.eventId.empty())
            event.eventId = platform::Crypto::hexLower(platform::Crypto::randomBytes(16));
        event.timestamp = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        event.release = options.release;
        event.environment = options.environment;
        {
            std::lock_guard lock(mutex);
            if (user)
                event.user = user;
        }
        event.serverName = hostName();
        auto contexts = deviceContexts(options.release);
        if (event.contexts)
            contexts.merge(*event.contexts);
        event.contexts = std::move(contexts);
        if (event.debugImages.empty())
            event.debugImages = loadedImages();
        if (options.attachStacktrace && event.exceptions.empty() && !event.stacktrace && event.threads.empty()) {
            Stacktrace trace;
            const auto lines = platform::CallStack::symbols(2);
            for (auto it = lines.rbegin(); it != lines.rend(); ++it)
                trace.frames.push_back({*it, "", "", std::nullopt, {}, std::nullopt, {}, {}});
            event.stacktrace = std::move(trace);
        }
    }

    std::string enqueue(Event event, const std::filesystem::path& pendingFile)
    {
        prepare(event);
        const auto id = event.eventId;
        std::optional<Event> kept = std::move(event);
        if (options.beforeSend)
            kept = options.beforeSend(std::move(kept));
        if (!kept || !endpoint)
            return id;
        std::lock_guard lock(mutex);
        queue.push_back({kept->toJson(), pendingFile});
        changed.notify_all();
        return id;
    }
};

ReportClient::ReportClient(ClientOptions options) : m_impl(std::make_unique<Impl>())
{
    m_impl->options = std::move(options);
    m_impl->endpoint = Endpoint::parse(m_impl->options.dsn);
    if (!m_impl->endpoint && !m_impl->options.dsn.empty())
        syslog(LOG_WARNING, "ostrel: the crash-report endpoint setting is not usable; reports are dropped");
    m_impl->worker = std::thread([impl = m_impl.get()] { impl->run(); });
    auto& folder = m_impl->options.pendingFolder;
    if (!folder.empty()) {
        try {
            platform::Files::ensureFolder(folder, 0700);
            for (const auto& crash : CrashHandler::readPending(folder))
                m_impl->enqueue(crashEvent(crash), crash.file);
            if (m_impl->options.crashHandler)
                CrashHandler::install(folder);
        } catch (const std::exception& error) {
            syslog(LOG_WARNING, "ostrel: crash reports cannot be kept: %s", error.what());
        }
    }
}

ReportClient::~ReportClient()
{
    if (m_impl->options.crashHandler)
        CrashHandler::uninstall();
    flush(2s);
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
        m_impl->queue.clear();
        m_impl->changed.notify_all();
    }
    m_impl->worker.join();
}

void ReportClient::setUser(User user)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->user = std::move(user);
}

std::string ReportClient::capture(Event event, const std::function<void(Scope&)>& configureScope)
{
    if (configureScope) {
        Scope scope;
        if (event.tags)
            scope.tags = *event.tags;
        configureScope(scope);
        event.tags = scope.tags;
    }
    return m_impl->enqueue(std::move(event), {});
}

bool ReportClient::flush(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, limit, [&] { return m_impl->queue.empty() && !m_impl->busy; });
}

Contexts ReportClient::deviceContexts(const std::string& release)
{
    utsname system{};
    ::uname(&system);
    const char* locale = std::getenv("LANG");
    Contexts contexts;
    contexts["device"] = {{"name", hostName()},
                          {"hostname", hostName()},
                          {"arch", system.machine},
                          {"timezone", localTimeZone()},
                          {"locale", locale ? locale : ""},
                          {"boot_time", ""},
                          {"connection_type", ""}};
    contexts["os"] = {{"name", "Linux"}, {"kernel_version", system.release}};
    contexts["app"] = {{"app_version", release}, {"device_app_hash", ""}};
    contexts["culture"] = {{"timezone", localTimeZone()}, {"locale", locale ? locale : ""}};
    try {
        const auto uptime = platform::Files::readText("/proc/uptime").value_or("");
        double seconds = 0;
        const auto [end, error] = std::from_chars(uptime.data(), uptime.data() + uptime.size(), seconds);
        if (error == std::errc())
            contexts["device"]["boot_time"] = std::to_string(static_cast<int64_t>(std::time(nullptr) - seconds));
    } catch (const std::exception&) {
    }
    return contexts;
}

std::vector<DebugImage> ReportClient::loadedImages()
{
    std::vector<DebugImage> images;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& list = *static_cast<std::vector<DebugImage>*>(data);
            std::string name = info->dlpi_name ? info->dlpi_name : "";
            if (name.empty()) {
                char self[4096] = {};
                const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
                name = n > 0 ? std::string(self, static_cast<size_t>(n)) : "";
            }
            if (!name.empty())
                list.push_back({name, fmt::format("0x{:x}", info->dlpi_addr)});
            return 0;
        },
        &images);
    return images;
}

} // namespace ostrel::crashreports
