#include "OstrelAppCore/Guide/GuideService.h"

#include "OstrelAppCore/Guide/GuideMessages.h"
#include "OstrelGit/UnixSocket.h"

#include <algorithm>
#include <cstdlib>

namespace ostrel::core {

using ai::JSON;
using ai::JSONObject;

namespace {

constexpr const char* unreadable = "Ostrel could not read the request.";
constexpr const char* hostRefused = "The host refused a message.";
constexpr const char* notRunning = "Ostrel is not running a guide.";

std::chrono::milliseconds millis(double seconds)
{
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0));
}

std::optional<std::string> textOf(const JSONObject& object, std::string_view key)
{
    const JSON* value = object.find(key);
    return value != nullptr && value->isString() ? std::optional(*value->stringPointer()) : std::nullopt;
}

std::vector<RuleResult> readResults(const JSONObject& message)
{
    std::vector<RuleResult> out;
    const JSON* results = message.find("results");
    if (results == nullptr)
        return out;
    for (const JSON& entry : results->items()) {
        const JSONObject* object = entry.objectValue();
        if (object == nullptr)
            continue;
        RuleResult result{textOf(*object, "rule").value_or(""), textOf(*object, "status").value_or(""), {}};
        if (const JSON* names = object->find("names"))
            for (const JSON& name : names->items())
                if (name.isString())
                    result.names.push_back(*name.stringPointer());
        out.push_back(std::move(result));
    }
    return out;
}

} // namespace

GuideSession::GuideSession(Guide g, Time started, Time expires)
    : guide(std::move(g)), startedAt(started), expiresAt(expires)
{
}

std::string GuideSession::status() const
{
    if (!extensionSeen)
        return "Waiting for the browser extension.";
    if (step) {
        const auto at = std::find_if(guide.steps.begin(), guide.steps.end(), [&](const GuideStep& s) { return s.id == *step; });
        if (at != guide.steps.end())
            return "Step " + std::to_string(at - guide.steps.begin() + 1) + " of " + std::to_string(guide.steps.size()) + ".";
    }
    return "Guide running.";
}

std::string GuideService::defaultSocket()
{
    if (const char* set = std::getenv(socketVariable); set != nullptr && *set != '\0')
        return set;
    return git::UnixSocket::defaultFolder() + "/guide.sock";
}

platform::SerialQueue& GuideService::timers()
{
    // Never destroyed: a timer still pending at exit must not hold the exit up.
    static platform::SerialQueue* queue = new platform::SerialQueue("ostrel.guide.timers");
    return *queue;
}

GuideService::GuideService(Options options)
    : m_audit(std::move(options.audit)), m_timeout(options.timeout.value_or(defaultTimeout)),
      m_now(options.now ? std::move(options.now) : Clock([] { return std::chrono::system_clock::now(); })),
      m_socket(options.socket.value_or(defaultSocket())), m_grace(options.grace)
{
}

GuideService::~GuideService()
{
    m_timer.cancel();
    if (m_server)
        m_server->stop();
}

void GuideService::onChange(std::function<void()> changed)
{
    std::lock_guard lock(m_mutex);
    m_changed = std::move(changed);
}

std::optional<GuideSession> GuideService::current() const
{
    std::lock_guard lock(m_mutex);
    return m_current;
}

GuideSession GuideService::start(const Guide& guide)
{
    GuideSession session(guide, {}, {});
    {
        std::lock_guard lock(m_mutex);
        if (m_current && m_current->isRunning())
            throw GuideStartError("A guide is already running.");
        if (auto previous = std::exchange(m_server, nullptr))
            previous->stop();   // the path must be free before it is listened on again
        m_outbox.clear();
        std::weak_ptr<GuideService> weak = weak_from_this();
        m_server = ControlBridge::serve(
            m_socket, std::string(inUse), nullptr,
            [weak](const std::string& tool, const JSONObject& args, const platform::CancelToken&) {
                if (auto self = weak.lock())
                    return self->handle(tool, args);
                return ControlBridge::Reply::fail(notRunning);
            });
        const auto started = m_now();
        session = GuideSession(guide, started, started + std::chrono::duration_cast<GuideSession::Time::duration>(
                                                              std::chrono::duration<double>(m_timeout)));
        session.id = m_nextId++;
        m_current = session;
        m_timer.cancel();
        m_timer = timers().after(millis(m_timeout), [weak, id = session.id] {
            auto self = weak.lock();
            if (!self)
                return;
            std::optional<GuideSession> ended;
            {
                std::lock_guard timerLock(self->m_mutex);
                // A late timer of an earlier session leaves a newer one alone.
                if (self->m_current && self->m_current->id == id)
                    ended = self->endLocked("timeout", std::nullopt);
            }
            if (ended)
                self->finishEnd(*ended, "timeout");
        });
    }
    if (m_audit) {
        data::JSONValue::Array sites(guide.sites.begin(), guide.sites.end());
        data::JSONObject detail;
        detail.set("sites", data::JSONValue(std::move(sites)));
        detail.set("lastChecked", data::JSONValue(guide.lastChecked));
        m_audit("guide", "guide.start", guide.service, data::JSONValue(std::move(detail)));
    }
    notifyChanged();
    return session;
}

std::optional<GuideSession> GuideService::endLocked(const std::string& reason, const std::optional<std::string>& error)
{
    if (!m_current || !m_current->isRunning())
        return std::nullopt;
    m_current->endedBecause = reason;
    m_current->error = error;
    m_outbox.push_back(GuideMessages::end(reason, error));
    m_timer.cancel();
    m_timer = {};
    return m_current;
}

void GuideService::finishEnd(const GuideSession& session, const std::string& reason)
{
    if (m_audit) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_now() - session.startedAt).count();
        data::JSONObject detail;
        detail.set("reason", data::JSONValue(reason));
        detail.set("seconds", data::JSONValue(static_cast<int64_t>(seconds)));
        m_audit("guide", "guide.end", session.guide.service, data::JSONValue(std::move(detail)));
    }
    notifyChanged();
    // The host gets a few seconds to fetch the end message before the socket goes.
    timers().after(millis(m_grace), [weak = weak_from_this(), id = session.id] {
        auto self = weak.lock();
        if (!self)
            return;
        std::shared_ptr<ControlBridge::Server> server;
        {
            std::lock_guard lock(self->m_mutex);
            if (self->m_current && self->m_current->id == id)
                server = std::exchange(self->m_server, nullptr);
        }
        if (server)
            server->stop();
    });
}

void GuideService::notifyChanged()
{
    std::function<void()> changed;
    {
        std::lock_guard lock(m_mutex);
        changed = m_changed;
    }
    if (changed)
        changed();
}

void GuideService::end(const std::string& reason, const std::optional<std::string>& error)
{
    std::optional<GuideSession> ended;
    {
        std::lock_guard lock(m_mutex);
        ended = endLocked(reason, error);
    }
    if (ended)
        finishEnd(*ended, reason);
}

void GuideService::close()
{
    end("cancelled");
    std::shared_ptr<ControlBridge::Server> server;
    {
        std::lock_guard lock(m_mutex);
        m_timer.cancel();
        m_timer = {};
        server = std::exchange(m_server, nullptr);
    }
    if (server)
        server->stop();
}

std::vector<JSONObject> GuideService::takeOutboxLocked()
{
    return std::exchange(m_outbox, {});
}

JSONObject GuideService::guideMessageLocked() const
{
    return GuideMessages::guideFor(m_current->guide, m_current->step, m_current->expiresAt, GuideDay::of(m_now()));
}

std::vector<JSONObject> GuideService::messageLocked(const JSONObject& message, std::vector<Ended>& ended)
{
    if (!m_current || !m_current->isRunning()) {
        if (!m_outbox.empty())
            return takeOutboxLocked();
        return {GuideMessages::end("noSession", std::nullopt)};
    }
    if (const auto refusal = GuideMessages::checkFromExtension(message, &m_current->guide)) {
        if (auto session = endLocked("error", refusal->reason))
            ended.push_back({*session, "error"});
        return takeOutboxLocked();
    }
    m_current->extensionSeen = true;
    const std::string type = textOf(message, "type").value_or("");
    if (type == GuideMessages::Kind::hello)
        return {guideMessageLocked()};
    if (type == GuideMessages::Kind::guideRequest) {
        if (textOf(message, "service") != m_current->guide.service)
            return {GuideMessages::end("notStarted", std::nullopt)};
        const auto step = textOf(message, "step");
        const auto& steps = m_current->guide.steps;
        if (step && std::any_of(steps.begin(), steps.end(), [&](const GuideStep& s) { return s.id == *step; }))
            m_current->step = step;
        return {guideMessageLocked()};
    }
    if (type == GuideMessages::Kind::stepReached) {
        m_current->step = textOf(message, "step");
        return {};
    }
    if (type == GuideMessages::Kind::settingsReport) {
        m_current->results = readResults(message);
        return {};
    }
    if (type == GuideMessages::Kind::end) {
        const std::string reason = textOf(message, "reason").value_or("finished");
        if (auto session = endLocked(reason, std::nullopt))
            ended.push_back({*session, reason});
        return takeOutboxLocked();
    }
    return {};
}

std::vector<JSONObject> GuideService::handleLocked(const std::string& tool, const JSONObject& args,
                                                   std::vector<Ended>& ended)
{
    if (tool == "guide.poll")
        return takeOutboxLocked();
    if (tool == "guide.abort") {
        if (m_current && m_current->isRunning()) {
            auto reason = textOf(args, "reason");
            // A reason that looks like a secret never reaches the session or the status line.
            if (!reason || GuideGuard::looksSecret(*reason))
                reason = hostRefused;
            if (auto session = endLocked("error", reason))
                ended.push_back({*session, "error"});
        }
        return takeOutboxLocked();
    }
    if (tool == "guide.message") {
        if (const JSONObject* message = args["message"].objectValue())
            return messageLocked(*message, ended);
    }
    return {GuideMessages::end("error", std::string(unreadable))};
}

ControlBridge::Reply GuideService::handle(const std::string& tool, const JSONObject& args)
{
    std::vector<Ended> ended;
    std::vector<JSONObject> messages;
    {
        std::lock_guard lock(m_mutex);
        messages = handleLocked(tool, args, ended);
    }
    for (const auto& end : ended)
        finishEnd(end.session, end.reason);

    for (const auto& message : messages) {
        const auto refusal = GuideMessages::checkToExtension(message);
        if (!refusal)
            continue;
        messages = {GuideMessages::end("error", refusal->reason)};
        std::optional<GuideSession> session;
        {
            std::lock_guard lock(m_mutex);
            session = endLocked("error", refusal->reason);
        }
        if (session)
            finishEnd(*session, "error");
        {
            std::lock_guard lock(m_mutex);
            m_outbox.clear();   // the refusal is already in this reply
        }
        break;
    }
    notifyChanged();

    JSON::Array list;
    for (auto& message : messages)
        list.emplace_back(std::move(message));
    return ControlBridge::Reply{true, JSON{{"messages", JSON(std::move(list))}}.text()};
}

} // namespace ostrel::core
