// Server-sent events through the AI layer (AiHttp::sendSse over the libcurl transport) against
// `curl -N` reading the same stream from the same loopback server into a minimal line counter
// (this program reading curl's output pipe), in the same run. Two streams: 100,000 small events
// sent as they are made, and one 10 MB chunk holding 100,000 events (also at twice the size, to
// show time stays linear in the input). Prints events per second, time to the first event and
// peak memory of both, and the ratios. Last, a replayed chat stream of 100,000 deltas read
// through AiClient::stream (the adapter's parsing and the client's cleaning included), beside
// curl on the same stream: deltas per second and time to the first delta.

#include "OstrelAI/Client/AiClient.h"
#include "OstrelAI/Http/AiHttp.h"
#include "OstrelAI/Http/URLSessionTransport.h"

#include "testsupport/HttpServer.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

struct Result {
    size_t events = 0;
    double seconds = 0;
    double firstSeconds = 0;
    long peakKiB = 0;
};

std::string smallEvents(size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += "data: {\"choices\":[{\"delta\":{\"content\":\"w";
        text += std::to_string(i);
        text += "\"}}]}\n\n";
    }
    return text;
}

std::string wideEvents(size_t count)
{
    const std::string payload(88, 'x');
    std::string text;
    text.reserve(count * 100);
    for (size_t i = 0; i < count; ++i) {
        text += "data: ";
        text += payload;
        text += "\n\n";
    }
    return text;
}

long statusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    return 0;
}

Result ours(const std::string& url)
{
    std::ofstream("/proc/self/clear_refs") << "5";     // reset the peak to what is resident now
    const long before = statusKiB("VmRSS:");
    ai::AiHttp http(std::make_shared<ai::URLSessionTransport>(), ai::AiClientOptions{});
    Result result;
    const auto start = Clock::now();
    auto events = http.sendSse("GET", url, std::nullopt, {});
    while (auto event = events.next()) {
        if (result.events++ == 0)
            result.firstSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.peakKiB = statusKiB("VmHWM:") - before;
    return result;
}

// curl -N writes the stream to a pipe; counting its lines (every event is a data line and an
// empty line) is the least a reader can do.
Result reference(const std::string& url)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        execlp("curl", "curl", "-sN", url.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    Result result;
    size_t lines = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n')
                continue;
            if (++lines == 2)
                result.firstSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
    }
    close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.events = lines / 2;
    result.peakKiB = usage.ru_maxrss;
    return result;
}

// The chat stream through the whole client: deltas of an OpenAI-style answer.
Result client(const std::string& url)
{
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKiB("VmRSS:");
    ai::AiClient aiClient(std::make_shared<ai::URLSessionTransport>());
    ai::ProviderEntry entry;
    entry.kind = "openai_compatible";
    entry.baseUrl = url;
    entry.model = "bench";
    Result result;
    const auto start = Clock::now();
    auto deltas = aiClient.stream(entry, {ai::ChatMessage::user("go")}, std::nullopt);
    while (auto delta = deltas.next()) {
        if (result.events++ == 0)
            result.firstSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.peakKiB = statusKiB("VmHWM:") - before;
    return result;
}

Result best(Result (*run)(const std::string&), const std::string& url)
{
    Result chosen;
    for (int round = 0; round < 3; ++round) {
        const Result one = run(url);
        if (round == 0 || one.seconds < chosen.seconds)
            chosen = one;
    }
    return chosen;
}

void report(const char* name, const std::string& url, Result (*run)(const std::string&) = ours)
{
    const Result mine = best(run, url);
    const Result theirs = best(reference, url);
    std::printf("%-22s ours %9.0f events/s, first %7.2f ms, peak +%6ld KiB (%zu events)\n", name,
                double(mine.events) / mine.seconds, mine.firstSeconds * 1e3, mine.peakKiB, mine.events);
    std::printf("%-22s curl %9.0f events/s, first %7.2f ms, peak  %6ld KiB (%zu events)\n", "",
                double(theirs.events) / theirs.seconds, theirs.firstSeconds * 1e3, theirs.peakKiB, theirs.events);
    std::printf("%-22s ratio (curl time / ours): whole %.2fx, first event %.2fx\n", "", theirs.seconds / mine.seconds,
                theirs.firstSeconds / mine.firstSeconds);
}

} // namespace

int main()
{
    const std::string small = smallEvents(100'000);
    const std::string wide = wideEvents(100'000);
    const std::string wider = wideEvents(200'000);
    testsupport::HttpServer server([&](const testsupport::HttpExchange& exchange) {
        testsupport::HttpReply reply;
        reply.headers = {{"Content-Type", "text/event-stream"}};
        const bool chat = exchange.path == "/chat/chat/completions";
        const std::string* body = exchange.path == "/small" || chat ? &small
            : exchange.path == "/wide"                               ? &wide
                                                                     : &wider;
        const bool piecewise = exchange.path == "/small" || chat;
        reply.stream = [body, piecewise](testsupport::ChunkWriter& writer) {
            if (!piecewise) {
                writer.write(*body);
                return;
            }
            // Each event sent as it is made, a few at a time as a provider's stream arrives.
            constexpr size_t Events = 8;
            size_t at = 0;
            while (at < body->size()) {
                size_t end = at;
                for (size_t n = 0; n < Events && end < body->size(); ++n)
                    end = body->find("\n\n", end) + 2;
                if (!writer.write(std::string_view(*body).substr(at, end - at)))
                    return;
                at = end;
            }
        };
        return reply;
    });
    report("100,000 small events", server.url() + "/small");
    report("one 10 MB chunk", server.url() + "/wide");
    report("one 20 MB chunk", server.url() + "/wider");
    const Result ten = best(ours, server.url() + "/wide");
    const Result twenty = best(ours, server.url() + "/wider");
    std::printf("\nOne chunk, twice the input: %.2fx the time (linear is 2)\n\n", twenty.seconds / ten.seconds);
    // curl reads the same bytes at the path the client asks for.
    const Result mine = best(client, server.url() + "/chat");
    const Result theirs = best(reference, server.url() + "/chat/chat/completions");
    std::printf("%-22s ours %9.0f deltas/s, first %7.2f ms, peak +%6ld KiB (%zu deltas)\n", "AiClient::stream",
                double(mine.events) / mine.seconds, mine.firstSeconds * 1e3, mine.peakKiB, mine.events);
    std::printf("%-22s curl %9.0f events/s, first %7.2f ms, peak  %6ld KiB (%zu events)\n", "",
                double(theirs.events) / theirs.seconds, theirs.firstSeconds * 1e3, theirs.peakKiB, theirs.events);
    std::printf("%-22s ratio (curl time / ours): whole %.2fx, first %.2fx\n", "", theirs.seconds / mine.seconds,
                theirs.firstSeconds / mine.firstSeconds);
    server.stop();
    return 0;
}
