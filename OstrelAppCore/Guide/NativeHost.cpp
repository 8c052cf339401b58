#include "OstrelAppCore/Guide/NativeHost.h"

#include "OstrelAppCore/Control/ControlBridge.h"
#include "OstrelAppCore/Guide/GuideMessages.h"
#include "OstrelAppCore/Guide/GuideService.h"
#include "OstrelAppCore/Guide/HostRegistration.h"
#include "OstrelAppCore/Guide/NativeFraming.h"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

namespace ostrel::core {

using ai::JSON;
using ai::JSONObject;

namespace {

constexpr const char* notAllowed = "This extension is not allowed to talk to Ostrel.";
constexpr const char* tooLarge = "A message was larger than a guide message ever is.";
constexpr const char* empty = "A message was empty.";
constexpr const char* cutShort = "A message was cut short.";
constexpr const char* notValid = "A message was not valid.";
constexpr const char* noSession = "Ostrel is not running a guide. Start one from Add account in Ostrel.";
constexpr const char* noLonger = "Ostrel is no longer running the guide.";
constexpr const char* unreadableAnswer = "Ostrel gave an answer the host could not read.";

// Shared by the reading thread and the poller, which may still be asking when run() ends.
struct Host {
    int output;
    NativeHost::Options options;
    std::string socket;

    // Whole frames to the browser; taken before `lock`, never while `lock` is held.
    std::mutex outputLock;
    // Guards the flags below.
    std::mutex lock;
    std::condition_variable changed;
    bool active = false;
    bool stopped = false;
    bool poller = false;
    int failed = 0;
    int pollersRunning = 0;
    // Cancelled with `stopped`: ends the reading thread's wait on the browser's input.
    platform::CancelSource stopping;

    bool isStopped()
    {
        std::lock_guard guard(lock);
        return stopped;
    }
    void stop()
    {
        {
            std::lock_guard guard(lock);
            stopped = true;
        }
        stopping.cancel();
        changed.notify_all();
    }
    bool write(const JSONObject& message)
    {
        std::lock_guard out(outputLock);
        const bool written = NativeFraming::write(output, message);
        if (!written)
            stop();
        return written;
    }
    void writeEnd(const char* reason, const std::string& error) { write(GuideMessages::end(reason, error)); }
    std::optional<ControlBridge::Reply> ask(const char* tool, JSONObject args)
    {
        try {
            return ControlBridge::ask(tool, args, options.askTimeout, socket);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    void abort(const std::string& sentence)
    {
        ask("guide.abort", JSONObject{{"reason", JSON(sentence)}});
        writeEnd("error", sentence);
    }
};

void startPoller(const std::shared_ptr<Host>& host);

// Writes the application's messages to the browser; false once a message was refused.
bool deliver(const std::shared_ptr<Host>& host, const std::optional<ControlBridge::Reply>& reply)
{
    if (!reply) {
        bool wasActive;
        {
            std::lock_guard guard(host->lock);
            wasActive = std::exchange(host->active, false);
        }
        if (wasActive)
            host->writeEnd("error", noLonger);
        return true;
    }
    const auto body = reply->ok ? JSON::parse(reply->text) : std::nullopt;
    const JSON* messages = body && body->isObject() ? body->objectValue()->find("messages") : nullptr;
    if (messages == nullptr || !messages->isArray()) {
        {
            std::lock_guard guard(host->lock);
            host->active = false;
        }
        host->writeEnd("error", unreadableAnswer);
        return true;
    }
    for (const JSON& element : messages->items()) {
        const JSONObject* message = element.objectValue();
        if (message == nullptr)
            continue;
        if (const auto refusal = GuideMessages::checkToExtension(*message)) {
            // Failed before the browser hears the end: it closes the pipe as soon as it does,
            // and the reading side then ends the host with whatever status stands.
            {
                std::lock_guard guard(host->lock);
                host->failed = 1;
            }
            host->ask("guide.abort", JSONObject{{"reason", JSON(refusal->reason)}});
            host->writeEnd("error", refusal->reason);
            host->stop();
            return false;
        }
        host->write(*message);
        const auto type = (*message)["type"].str();
        bool startOne = false;
        {
            std::lock_guard guard(host->lock);
            if (type == GuideMessages::Kind::guide && !host->active) {
                host->active = true;
                startOne = !std::exchange(host->poller, true);
            } else if (type == GuideMessages::Kind::end) {
                host->active = false;
            }
        }
        if (startOne)
            startPoller(host);
    }
    return true;
}

void pollLoop(const std::shared_ptr<Host>& host)
{
    const auto every = std::chrono::duration<double>(host->options.pollEvery);
    for (;;) {
        {
            std::unique_lock guard(host->lock);
            if (host->stopped)
                break;
            if (host->options.pollEvery > 0)
                host->changed.wait_for(guard, every, [&] { return host->stopped; });
            if (host->stopped || !host->active)
                break;
        }
        if (!deliver(host, host->ask("guide.poll", JSONObject())))
            return;   // refused: _poller stays set, so no second poller starts
    }
    std::lock_guard guard(host->lock);
    host->poller = false;
}

void startPoller(const std::shared_ptr<Host>& host)
{
    {
        std::lock_guard guard(host->lock);
        ++host->pollersRunning;
    }
    std::thread([host] {
        pollLoop(host);
        {
            std::lock_guard guard(host->lock);
            --host->pollersRunning;
        }
        host->changed.notify_all();
    }).detach();
}

const char* frameSentence(NativeFraming::Failure failure)
{
    switch (failure) {
    case NativeFraming::Failure::TooLarge: return tooLarge;
    case NativeFraming::Failure::Empty: return empty;
    default: return cutShort;
    }
}

int readLoop(const std::shared_ptr<Host>& host, int input)
{
    FdSource source(input, host->stopping.token());
    for (;;) {
        const auto frame = NativeFraming::read(source, NativeFraming::maxIncoming);
        if (host->isStopped() || frame.failure == NativeFraming::Failure::Closed)
            break;
        if (frame.failure != NativeFraming::Failure::None) {
            host->abort(frameSentence(frame.failure));
            return 1;
        }
        const auto parsed = JSON::parse(std::string_view(reinterpret_cast<const char*>(frame.bytes->data()), frame.bytes->size()));
        if (!parsed || !parsed->isObject()) {
            host->abort(notValid);
            return 1;
        }
        const JSONObject& message = *parsed->objectValue();
        if (const auto refusal = GuideMessages::checkFromExtension(message, nullptr)) {
            host->abort(refusal->reason);
            return 1;
        }
        const auto answer = host->ask("guide.message", JSONObject{{"message", JSON(message)}});
        if (!answer) {
            host->writeEnd("noSession", noSession);
            std::lock_guard guard(host->lock);
            host->active = false;
            continue;
        }
        if (!deliver(host, answer))
            break;
    }
    std::lock_guard guard(host->lock);
    return host->failed;
}

} // namespace

bool NativeHost::isHostStart(const std::vector<std::string>& arguments)
{
    if (arguments.size() >= 2 && (arguments[1] == hostSwitch || arguments[1].starts_with("chrome-extension://")))
        return true;
    // Firefox starts a host with its manifest's path and the calling extension's id.
    return arguments.size() >= 3 && arguments[1].ends_with(std::string("/") + GuideSettings::manifestFile)
        && GuideSettings::isValidFirefoxId(arguments[2]);
}

std::optional<std::string> NativeHost::origin(const std::vector<std::string>& arguments)
{
    for (size_t i = 1; i < arguments.size(); ++i)
        if (arguments[i].starts_with("chrome-extension://"))
            return arguments[i];
    if (arguments.size() >= 3 && arguments[1].ends_with(std::string("/") + GuideSettings::manifestFile))
        return arguments[2];
    return std::nullopt;
}

int NativeHost::runOnConsole(const std::vector<std::string>& arguments)
{
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    options.allowed = GuideSettings::allowedOrigins();
    return run(0, 1, origin(arguments), options);
}

int NativeHost::run(int input, int output, const std::optional<std::string>& origin, const Options& options)
{
    auto host = std::make_shared<Host>();
    host->output = output;
    host->options = options;
    host->socket = options.socket.value_or(GuideService::defaultSocket());
    if (!GuideSettings::allows(options.allowed, origin)) {
        host->writeEnd("refused", notAllowed);
        return 2;
    }
    const int status = readLoop(host, input);
    host->stop();
    // A poller still asking finishes before the process starts tearing down what it uses.
    std::unique_lock guard(host->lock);
    host->changed.wait_for(guard, std::chrono::duration<double>(options.askTimeout + 5),
                           [&] { return host->pollersRunning == 0; });
    return status;
}

} // namespace ostrel::core
