#pragma once
// Our own small client of the crash-report service, in place of a vendor library: it prepares
// events (id, time, release, user, contexts, loaded images), runs the before-send hook, and
// hands them to a worker thread that posts them to the ingest endpoint; it installs a crash
// handler that writes a pending report, which the next start sends.
//
// Endpoint: "https://<32 hex public key>@<host>[:port]/<numeric project id>". Ingest: POST
// <scheme>://<host>[:port]/api/<project>/events with the event as JSON and the public key in
// "X-Report-Key". The client has no breadcrumbs, tracing, hang or session tracking and no
// uncaught-exception reporting of its own, so those switches have nothing to turn off.

#include "OstrelCrashReports/CrashEvent.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::crashreports {

struct Endpoint {
    std::string scheme;
    std::string publicKey;
    std::string hostAndPort;
    std::string projectId;

    static std::optional<Endpoint> parse(std::string_view dsn);
    std::string ingestUrl() const;
};

// Delivers one body; true when the service accepted it (a 2xx answer).
class Transport {
public:
    virtual ~Transport() = default;
    virtual bool post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& body) = 0;
};

// Over the platform's Http; `caFile` replaces the system's certificate authorities (a test's
// own ingest server).
std::shared_ptr<Transport> makeCurlTransport(std::optional<std::filesystem::path> caFile);

struct Scope {
    std::map<std::string, std::string> tags;
};

struct ClientOptions {
    std::string dsn;
    std::string release;
    std::string environment = "production";
    bool sendDefaultPii = false;          // when false, no host name, user name or address is added
    bool attachStacktrace = true;         // an event without one gets the capturing thread's
    bool attachAllThreads = false;
    bool crashHandler = true;
    std::function<std::optional<Event>(std::optional<Event>)> beforeSend;
    std::filesystem::path pendingFolder;  // where crash reports wait for the next start
    std::shared_ptr<Transport> transport;
};

class ReportClient {
public:
    // Starts the worker, installs the crash handler and sends the reports of earlier crashes.
    explicit ReportClient(ClientOptions options);
    // Removes the crash handler, lets queued events go out for up to two seconds, ends.
    ~ReportClient();
    ReportClient(const ReportClient&) = delete;
    ReportClient& operator=(const ReportClient&) = delete;

    void setUser(User user);
    // The event's id; the event is dropped when the endpoint is unusable or the hook drops it.
    std::string capture(Event event, const std::function<void(Scope&)>& configureScope = {});
    // Waits until every queued event has been handed to the transport, or the limit passes.
    bool flush(std::chrono::milliseconds limit);

    // The contexts and images the client adds to every event.
    static Contexts deviceContexts(const std::string& release);
    static std::vector<DebugImage> loadedImages();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ostrel::crashreports
