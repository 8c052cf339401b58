// How long a listing waits for the main thread while a huge answer streams into the chat panel:
// a 40 MiB answer from a loopback provider, asked through the demo's real assistant (runner,
// chat model, panel), while another thread asks for the saved clients on the main thread every
// 5 ms, as an AI tool's list_clients does. The outside reference is the same stream's pieces
// posted one by one to the main thread and appended to a plain QTextEdit, with the same
// listings, for its first 2 MiB or 30 seconds, whichever comes first. Reported: the slowest
// listing and the 99th percentile, in each.

#include "Ostrel/App/AppComposition.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/Assistant/AssistantCenter.h"
#include "Ostrel/Assistant/ChatPanel.h"

#include "OstrelAppCore/AiService/AiService.h"
#include "OstrelAppCore/Control/ControlListing.h"
#include "OstrelAI/Http/URLSessionTransport.h"
#include "OstrelAI/Json/JSON.h"
#include "OstrelPlatform/MainQueue.h"

#include "testsupport/ProviderServer.h"

#include "Summary.h"

#include <QApplication>
#include <QTextCursor>
#include <QTextEdit>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t AnswerBytes = size_t{40} << 20;
constexpr size_t ReferenceBytes = size_t{2} << 20;
constexpr size_t Piece = 64;

std::string pieceText(size_t index)
{
    static const char* const words[] = {"the ", "disk ", "is ", "full; ", "run ", "df -h ", "and ", "check ", "/var/log ",
                                        "first. "};
    std::string out;
    for (size_t i = index; out.size() < Piece; ++i)
        out += words[i % 10];
    out.resize(Piece);
    return out;
}

// Listings on the main thread every 5 ms until stopped; their waits in seconds.
class Listings {
public:
    explicit Listings(std::shared_ptr<core::Workspace> workspace) : m_workspace(std::move(workspace))
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                const auto start = Clock::now();
                platform::MainQueue::call([this] { return core::ControlListing::clients(*m_workspace, std::nullopt).size(); });
                m_waits.push_back(std::chrono::duration<double>(Clock::now() - start).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            m_exited = true;
        });
    }
    // Stops and gives the slowest and the 99th percentile.
    std::pair<double, double> finish()
    {
        m_stop = true;
        while (!m_exited)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        m_thread.join();
        std::vector<double> sorted = m_waits;
        std::sort(sorted.begin(), sorted.end());
        if (sorted.empty())
            return {0, 0};
        return {sorted.back(), sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)]};
    }
    size_t count() const { return m_waits.size(); }

private:
    std::shared_ptr<core::Workspace> m_workspace;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_exited{false};
    std::vector<double> m_waits;   // the listing thread's until it is joined
    std::thread m_thread;
};

void runUntil(const std::function<bool()>& done, double seconds)
{
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && Clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    char home[] = "/tmp/ostrel-answer-bench-XXXXXX";
    if (!mkdtemp(home))
        return 1;
    setenv("HOME", home, 1);
    QApplication application(argc, argv);
    ai::URLSessionTransport::Options loopback;
    loopback.loopbackHosts = std::vector<std::string>{};
    ai::URLSessionTransport::setTestOptions(loopback);

    testsupport::ProviderServer server;
    testsupport::ProviderFixture fixture;
    fixture.headers = {{"Content-Type", "text/event-stream"}};
    for (size_t at = 0, i = 0; at < AnswerBytes; at += Piece, ++i)
        fixture.body.push_back(
            {{}, "data: {\"choices\":[{\"delta\":{\"content\":" + ai::JSON(pieceText(i)).text() + "}}]}\n\n"});
    fixture.body.push_back({{}, "data: [DONE]\n\n"});
    server.route("/v1/chat/completions", fixture);

    const auto app = app::AppState::make({"ostrel", "--demo"}, app::AppComposition::parts());
    const auto center = app->assistant();
    auto entry = std::make_shared<ai::ProviderEntry>();
    entry->id = "a";
    entry->kind = "openai_compatible";
    entry->model = "m1";
    entry->baseUrl = server.url() + "/v1";
    entry->tested = ai::TestResult{1, true, true, "Answered", std::nullopt};
    center->ai->save(ai::ProviderConfig({entry}, {}, std::nullopt));
    app::ChatPanelBody panel(center->chat, nullptr, app);
    panel.resize(app::ChatPanelView::Width, 700);
    panel.show();
    const auto workspace = app->workspace.get();

    // Ours: the whole answer asked for, the listings timed until it has ended.
    const auto oursStart = Clock::now();
    Listings ours(workspace);
    center->chat->ask("Tell me everything.", nullptr);
    runUntil([&] { return !center->chat->running.get(); }, 600);
    const auto [oursWorst, oursP99] = ours.finish();
    const double oursSeconds = std::chrono::duration<double>(Clock::now() - oursStart).count();

    // The reference: every piece posted to the main thread and appended to a QTextEdit.
    QTextEdit reference;
    reference.setReadOnly(true);
    reference.resize(app::ChatPanelView::Width, 700);
    reference.show();
    std::atomic<size_t> appended{0};
    std::atomic<bool> stop{false};
    Listings theirs(workspace);
    std::thread feeder([&] {
        for (size_t at = 0, i = 0; at < ReferenceBytes && !stop; at += Piece, ++i)
            platform::MainQueue::post([&reference, &appended, text = QString::fromStdString(pieceText(i))] {
                QTextCursor end(reference.document());
                end.movePosition(QTextCursor::End);
                end.insertText(text);
                appended += Piece;
            });
    });
    runUntil([&] { return appended.load() >= ReferenceBytes; }, 30);
    stop = true;
    feeder.join();
    const auto [theirWorst, theirP99] = theirs.finish();

    std::printf("load: %s\n", bench::machineLoad().c_str());
    std::printf("chat panel, 40 MiB streamed (answer cut at its bound), %.1f s: %zu listings, slowest %.1f ms, p99 %.1f ms\n",
                oursSeconds, ours.count(), oursWorst * 1000, oursP99 * 1000);
    std::printf("QTextEdit append, first %zu KiB: %zu listings, slowest %.1f ms, p99 %.1f ms\n", appended.load() >> 10,
                theirs.count(), theirWorst * 1000, theirP99 * 1000);
    bench::summaryLine("listing wait while an answer streams, slowest", "QTextEdit append", theirWorst / oursWorst);
    bench::summaryLine("listing wait while an answer streams, p99", "QTextEdit append", theirP99 / oursP99);
    std::printf("target: every listing within 50 ms: %s\n", oursWorst < 0.050 ? "met" : "not met");
    return 0;
}
