// How long a listing waits for the main thread while a huge answer streams into the chat panel:
// a 40 MiB answer from a loopback provider, asked through the demo's real assistant (runner,
// chat model, panel), while another thread asks for the saved clients on the main thread every
// 5 ms, as an AI tool's list_clients does. The answer is cut at its bound and the rest let go;
// the listings go on for two seconds after the answer has ended, so the final view's layout and
// paint count too. Shapes of text: one long paragraph, many short lines, markdown with code
// blocks and lists, CJK with combining marks (40 MiB each), and markdown, command boxes and
// marks alone (2 MiB each); and an answer of ten rounds of sixteen tool calls that need no
// question, each round its own request. The outside reference is a plain QTextEdit given the
// same text the panel shows (the bound's worth; for the tool rounds, their 160 lines) piece by
// piece from main-thread posts, the next piece posted once the last is in, with the same
// listings, for at most 30 seconds. Reported per shape: the slowest listing and the 99th
// percentile, in each, and whether every listing of ours came within 50 ms. The fonts the
// shapes need are loaded before anything is timed. SLOWLOG=<ms> names each event slower.
//
// One Release run on the shared 15-core machine (load about 21), slowest / p99 listing wait in ms:
//   shape                      ours           QTextEdit append (the bound's worth)
//   one long paragraph         30.5 /  8.3    39.7 / 29.2
//   many short lines           20.5 /  8.4     2.1 /  1.4
//   markdown, code and lists   21.4 / 14.7    12.3 /  7.5
//   CJK and combining marks    44.7 / 35.0    53.6 / 46.6 (1388 of 4445 pieces in its 30 s)
//   markdown of 2 MiB          19.3 /  9.8     6.4 /  1.2
//   command boxes of 2 MiB     36.0 / 22.5     9.4 /  6.9
//   marks only, 2 MiB          26.4 / 11.1     8.2 /  6.3
//   ten rounds of 16 calls     12.2 /  9.8     7.1 /  7.1   (the answer 1.8 s to its end)
// Every listing within 50 ms in every shape. Before each tool line stopped rebuilding the whole
// answer, the ten rounds took 34.6 s with listings waiting up to 331.7 ms (p99 283.8). The
// reference is given only the text; ours also streams, parses and builds the boxes.

#include "Ostrel/App/AppComposition.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/App/QtMainQueue.h"
#include "Ostrel/Assistant/AssistantCenter.h"
#include "Ostrel/Assistant/ChatPanel.h"

#include "OstrelAppCore/AiService/AiService.h"
#include "OstrelAppCore/Control/ControlListing.h"
#include "OstrelAI/Assistant/AssistantRunner.h"
#include "OstrelAI/Http/URLSessionTransport.h"
#include "OstrelAI/Json/JSON.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Text.h"

#include "testsupport/ProviderServer.h"

#include "Summary.h"

#include <QApplication>
#include <QTextCursor>
#include <QTextEdit>

#include <algorithm>
#include <csignal>
#include <optional>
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
Clock::time_point g_start = Clock::now();

constexpr size_t AnswerBytes = size_t{40} << 20;
constexpr size_t Piece = 64;
constexpr double Within = 0.050;

// One shape of answer text: the pieces repeat a pattern of whole words (never a character cut),
// `bytes` of them; or, with `toolRounds`, that many rounds of MaxCalls tool calls that need no
// question, each round its own request, and then a short answer.
struct Shape {
    const char* name;
    std::vector<std::string> words;
    size_t bytes = AnswerBytes;
    int toolRounds = 0;
};

constexpr size_t TwoMiB = size_t{2} << 20;
constexpr size_t MaxCalls = 16;

const std::vector<Shape>& shapes()
{
    static const std::vector<Shape> all = {
        {"one long paragraph", {"the ", "disk ", "is ", "full; ", "run ", "df -h ", "and ", "check ", "/var/log ", "first. "}},
        {"many short lines", {"ok\n", "disk full\n", "run df -h\n", "check /var/log\n", "then du -sh *\n", "done.\n"}},
        {"markdown, code and lists",
         {"## Disk\n\n", "Check the **big** folders first:\n\n", "- `/var/log`\n", "- `/tmp`\n", "1. run it\n",
          "```bash\n", "du -sh /var/* | sort -h\n", "df -h /\n", "```\n\n", "Then *look* again.\n\n"}},
        {"CJK and combining marks",
         {"\xE7\xA3\x81\xE7\x9B\x98\xE5\xB7\xB2\xE6\xBB\xA1", "\xEF\xBC\x8C", "e\xCC\x81", "a\xCC\x8A\xCC\x81",
          "\xED\x95\x9C\xEA\xB8\x80 ", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE3\x80\x82", "n\xCC\x83"}},
        {"markdown of 2 MiB",
         {"# Heading\n\n", "Some **bold** and *slanted* text with `code`.\n\n", "> quoted line\n\n", "- item\n",
          "- [link](https://example.com)\n\n", "| a | b |\n|---|---|\n| 1 | 2 |\n\n"},
         TwoMiB},
        {"command boxes of 2 MiB", {"Run:\n\n", "```bash\n", "ls -la /var/log\n", "```\n\n"}, TwoMiB},
        {"marks only, 2 MiB", {"**", "__", "`", "#", "-", "*", ">", "|", "~~", "[", "]", "(", ")", "!", "\n"}, TwoMiB},
        {"ten rounds of 16 tool calls", {}, 0, 10},
    };
    return all;
}

// The shape's text, `bytes` long or a little more, in pieces of about Piece bytes.
std::vector<std::string> pieces(const Shape& shape, size_t bytes)
{
    std::vector<std::string> out;
    size_t total = 0, word = 0;
    while (total < bytes) {
        std::string piece;
        while (piece.size() < Piece)
            piece += shape.words[word++ % shape.words.size()];
        total += piece.size();
        out.push_back(std::move(piece));
    }
    return out;
}

// One round's answer: MaxCalls calls of a tool that needs no question.
testsupport::ProviderFixture toolRound(int round)
{
    ai::JSON::Array calls;
    for (size_t i = 0; i < MaxCalls; ++i)
        calls.push_back(ai::JSON{{"index", static_cast<int64_t>(i)},
                                 {"id", "r" + std::to_string(round) + "c" + std::to_string(i)},
                                 {"function", ai::JSON{{"name", "list_clients"}, {"arguments", "{}"}}}});
    const ai::JSON event{{"choices", ai::JSON::array({ai::JSON{{"delta", ai::JSON{{"tool_calls", ai::JSON(std::move(calls))}}}}})}};
    testsupport::ProviderFixture fixture;
    fixture.headers = {{"Content-Type", "text/event-stream"}};
    fixture.body = {{{}, "data: " + event.text() + "\n\n"}, {{}, "data: [DONE]\n\n"}};
    return fixture;
}

testsupport::ProviderFixture streamOf(const std::vector<std::string>& text)
{
    testsupport::ProviderFixture fixture;
    fixture.headers = {{"Content-Type", "text/event-stream"}};
    fixture.body.reserve(text.size() + 1);
    for (const auto& piece : text)
        fixture.body.push_back({{}, "data: {\"choices\":[{\"delta\":{\"content\":" + ai::JSON(piece).text() + "}}]}\n\n"});
    fixture.body.push_back({{}, "data: [DONE]\n\n"});
    return fixture;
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
                m_waits.push_back({start, std::chrono::duration<double>(Clock::now() - start).count()});
                if (std::getenv("SLOWLOG") && m_waits.back().second > 0.03)
                    std::fprintf(stderr, "LISTING at %.0f waited %.1f ms\n", std::chrono::duration<double, std::milli>(start - g_start).count(), m_waits.back().second * 1000);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            m_exited = true;
        });
    }
    struct Figures {
        size_t count = 0;
        double worst = 0;
        double p99 = 0;
        double worstAfter = 0;   // the slowest of those asked after `boundary`
    };
    // Stops and gives the slowest and the 99th percentile.
    Figures finish(std::optional<Clock::time_point> boundary = std::nullopt)
    {
        m_stop = true;
        while (!m_exited)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        m_thread.join();
        Figures figures;
        std::vector<double> sorted;
        for (const auto& [at, wait] : m_waits) {
            sorted.push_back(wait);
            if (boundary && at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait)) >= *boundary)
                figures.worstAfter = std::max(figures.worstAfter, wait);
        }
        std::sort(sorted.begin(), sorted.end());
        if (sorted.empty())
            return figures;
        figures.count = sorted.size();
        figures.worst = sorted.back();
        figures.p99 = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
        return figures;
    }

private:
    std::shared_ptr<core::Workspace> m_workspace;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_exited{false};
    std::vector<std::pair<Clock::time_point, double>> m_waits;   // the listing thread's until it is joined
    std::thread m_thread;
};

void runUntil(const std::function<bool()>& done, double seconds)
{
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && Clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class Timed : public QApplication {
public:
    using QApplication::QApplication;
    int depth = 0;
    bool notify(QObject* o, QEvent* e) override
    {
        ++depth;
        const auto t = Clock::now();
        const int type = e->type();
        const char* cls = o->metaObject()->className();
        const QString name = o->objectName();
        static bool trapped = false;
        if (type == 43 && name == QLatin1String("commandBox") && !trapped && std::getenv("TRAP")) {
            trapped = true;
            std::raise(SIGTRAP);
        }
        const bool r = QApplication::notify(o, e);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        --depth;
        if (depth < 1 && std::getenv("SLOWLOG") && ms > std::atof(std::getenv("SLOWLOG")))
            std::fprintf(stderr, "SLOW at %.0f: %.1f ms event %d on %s %s\n", std::chrono::duration<double, std::milli>(t - g_start).count(), ms, type, cls, qPrintable(name));
        return r;
    }
};

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    char home[] = "/tmp/ostrel-answer-bench-XXXXXX";
    if (!mkdtemp(home))
        return 1;
    setenv("HOME", home, 1);
    Timed application(argc, argv);
    // Work posted to the main thread runs in the Qt loop, as in the application.
    app::installQtMainQueue();
    ai::URLSessionTransport::Options loopback;
    loopback.loopbackHosts = std::vector<std::string>{};
    ai::URLSessionTransport::setTestOptions(loopback);

    testsupport::ProviderServer server;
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

    {
        // The fonts every shape needs are loaded first: the first text in a script the process
        // has not shown yet costs its font's loading once, in any view, and that is not what is
        // timed here.
        QTextEdit warm;
        warm.resize(app::ChatPanelView::Width, 200);
        warm.show();
        for (const auto& shape : shapes())
            if (!shape.words.empty())
                warm.append(QString::fromStdString(pieces(shape, 4096).front()));
        runUntil([] { return false; }, 0.5);
    }
    std::printf("load: %s\n", bench::machineLoad().c_str());
    bool allWithin = true;
    size_t abandoned = 0;
    for (const auto& shape : shapes()) {
        if (argc > 1 && !std::string(shape.name).starts_with(argv[1]))
            continue;
        const auto shapeStart = Clock::now();
        // The shape's bytes, each piece one event, then the end the client never reads; or its
        // rounds of tool calls and then a short answer.
        std::vector<std::string> text;
        if (shape.toolRounds > 0) {
            std::vector<testsupport::ProviderFixture> rounds;
            for (int round = 0; round < shape.toolRounds; ++round)
                rounds.push_back(toolRound(round));
            rounds.push_back(streamOf({"Listed them all."}));
            server.script("/v1/chat/completions", std::move(rounds));
            for (int i = 0; i < shape.toolRounds * static_cast<int>(MaxCalls); ++i)
                text.push_back("\n\u00B7 Listed clients");
        } else {
            text = pieces(shape, shape.bytes);
            server.route("/v1/chat/completions", streamOf(text));
        }
        std::fprintf(stderr, "%s: stream made in %.1f s\n", shape.name, since(shapeStart));

        // Ours: the whole answer asked for, the listings timed until two seconds after its end.
        center->chat->clear();
        runUntil([] { return false; }, 0.2);
        const auto oursStart = Clock::now();
        g_start = oursStart;
        Listings ours(workspace);
        center->chat->ask("Tell me everything.", nullptr);
        runUntil([&] { return !center->chat->running.get(); }, 600);
        const double oursSeconds = since(oursStart);
        // The answer has ended once its text stands in the view (not the live text any more).
        const auto ended = Clock::now();
        runUntil([] { return false; }, 2);
        const auto mine = ours.finish(ended);
        const bool cut = shape.toolRounds == 0 && text.size() * Piece > ai::AssistantRunner::maxAnswerCharacters * 4;
        const bool letGo = !cut || server.waitForAbandoned(++abandoned, std::chrono::seconds(5));

        // The reference: the first bound's worth of the same text, appended piece by piece.
        std::string shown;
        std::vector<QString> referencePieces;
        for (size_t i = 0, characters = 0; i < text.size() && characters < ai::AssistantRunner::maxAnswerCharacters; ++i) {
            characters += platform::Text::graphemeCount(text[i]);
            referencePieces.push_back(QString::fromStdString(text[i]));
        }
        QTextEdit reference;
        reference.setReadOnly(true);
        reference.resize(app::ChatPanelView::Width, 700);
        reference.show();
        std::atomic<size_t> appended{0};
        std::atomic<bool> stop{false};
        const auto referenceStart = Clock::now();
        Listings theirs(workspace);
        std::thread feeder([&] {
            for (size_t i = 0; i < referencePieces.size() && !stop; ++i) {
                platform::MainQueue::post([&reference, &appended, &stop, piece = referencePieces[i]] {
                    if (stop)
                        return;
                    QTextCursor end(reference.document());
                    end.movePosition(QTextCursor::End);
                    end.insertText(piece);
                    ++appended;
                });
                while (appended.load() <= i && !stop)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        runUntil([&] { return appended.load() >= referencePieces.size(); }, 30);
        stop = true;
        feeder.join();
        const double referenceSeconds = since(referenceStart);
        const auto theirsFigures = theirs.finish();

        const bool within = mine.worst < Within;
        allWithin = allWithin && within;
        const std::string what = shape.toolRounds > 0 ? std::to_string(shape.toolRounds) + " rounds of 16 tool calls"
                                                      : std::to_string(shape.bytes >> 20) + " MiB streamed";
        std::printf("%s: chat panel, %s (%s), %.1f s to its end, %zu tool lines shown: %zu listings, slowest "
                    "%.1f ms (%.1f ms from its end on), p99 %.1f ms, every listing within 50 ms: %s\n",
                    shape.name, what.c_str(), letGo ? (cut ? "cut at its bound, the rest let go" : "whole")
                                                   : "the connection NOT closed",
                    oursSeconds, center->chat->items.get().back().answer->toolLines.get().size(), mine.count,
                    mine.worst * 1000, mine.worstAfter * 1000, mine.p99 * 1000, within ? "yes" : "no");
        std::printf("%s: QTextEdit append, %zu of %zu pieces in %.1f s: %zu listings, slowest %.1f ms, p99 %.1f ms\n",
                    shape.name, appended.load(), referencePieces.size(), referenceSeconds, theirsFigures.count,
                    theirsFigures.worst * 1000, theirsFigures.p99 * 1000);
        bench::summaryLine(std::string("listing wait while an answer streams, slowest, ") + shape.name, "QTextEdit append",
                           theirsFigures.worst / mine.worst);
        bench::summaryLine(std::string("listing wait while an answer streams, p99, ") + shape.name, "QTextEdit append",
                           theirsFigures.p99 / mine.p99);
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %.1f s in all\n", shape.name, since(shapeStart));
    }
    std::printf("target: every listing within 50 ms in every shape: %s\n", allWithin ? "met" : "not met");
    return 0;
}
