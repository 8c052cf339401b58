#include "OstrelAppCore/Serial/SerialAutoDetect.h"

#include "testsupport/PtyPair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace ostrel::core;

TEST(ReadabilityScorer, WorkedValues)
{
    struct Case { std::string text; double score; };
    const Case cases[] = {
        {"OK\r\n", 0.55}, {"abc", 0.5125}, {"ok", 0.475}, {"\r\n", 0.2375}, {"login: ", 0.6625}, {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(ReadabilityScorer::score(c.text), c.score, 1e-12) << c.text;
    EXPECT_EQ(ReadabilityScorer::score(ostrel::ByteView(ostrel::Bytes(16, 255))), 0);
    EXPECT_EQ(ReadabilityScorer::bytes("a\u00e9\u20ac"), (ostrel::Bytes{'a', 255, 255}));
    EXPECT_LT(ReadabilityScorer::score("h\u00e9ll\u00f6 w\u00f6rld"), ReadabilityScorer::score("hello world"));
}

namespace {

// Answers each speed with a fixed reply, or fails at one.
struct ScriptedProbe : SerialProbe {
    std::map<int64_t, std::string> replies;
    std::optional<int64_t> failAt;
    std::vector<int64_t> asked;
    ostrel::Bytes probe(const std::string&, int64_t baud, const ostrel::platform::CancelToken&) override
    {
        asked.push_back(baud);
        if (failAt == baud)
            throw ostrel::Error("The port /dev/ttyUSB0 can't be opened: another program is using it.");
        return ReadabilityScorer::bytes(replies[baud]);
    }
};

} // namespace

TEST(SerialAutoDetect, PicksTheEarliestBestReadableSpeed)
{
    ScriptedProbe probe;
    probe.replies = {{9600, "login: "}, {115200, "login: "}, {38400, "\r\n"}};
    std::vector<int64_t> told;
    const auto result = SerialAutoDetect::run(probe, "p", SerialAutoDetect::commonRates, [&](int64_t b) { told.push_back(b); });
    EXPECT_EQ(result.best, 9600);
    EXPECT_EQ(told, SerialAutoDetect::commonRates);
    ASSERT_EQ(result.scores.size(), 6u);
    EXPECT_EQ(result.scores[2].baud, 38400);
    EXPECT_NEAR(result.scores[2].score, 0.2375, 1e-12);
    EXPECT_EQ(result.scores[2].bytes, 2);
    EXPECT_EQ(SerialAutoDetect::message(result),
              "Readable text at 9600. The other settings are unchanged (the probe assumes 8N1).");

    ScriptedProbe echo;
    echo.replies = {{9600, "\r\n"}};
    EXPECT_EQ(SerialAutoDetect::run(echo, "p", SerialAutoDetect::commonRates).best, std::nullopt);
    EXPECT_EQ(SerialAutoDetect::run(echo, "p", {}), AutoDetectResult{});

    ScriptedProbe edge;
    edge.replies = {{4800, "abc"}};            // 0.5125 >= 0.5
    EXPECT_EQ(SerialAutoDetect::run(edge, "p", {4800}).best, 4800);
    edge.replies = {{4800, "ok"}};             // 0.475 < 0.5
    EXPECT_EQ(SerialAutoDetect::run(edge, "p", {4800}).best, std::nullopt);
}

TEST(SerialAutoDetect, AFailingProbeEndsTheRun)
{
    ScriptedProbe probe;
    probe.failAt = 38400;
    try {
        SerialAutoDetect::run(probe, "p", SerialAutoDetect::commonRates);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(SerialAutoDetect::failure(e),
                  "Could not read the port: The port /dev/ttyUSB0 can't be opened: another program is using it. "
                  "(is it open in another tab?)");
    }
    EXPECT_EQ(probe.asked, (std::vector<int64_t>{9600, 115200, 38400}));
    EXPECT_EQ(SerialAutoDetect::failure(std::runtime_error("No such device.")), "Could not read the port: No such device.");

    ostrel::platform::CancelSource cancelled;
    cancelled.cancel();
    EXPECT_THROW(SerialAutoDetect::run(probe, "p", {9600}, {}, cancelled.token()), ostrel::CancelledError);
}

// A device on a pty that answers Enter with a prompt only when the line runs at its speed, and
// with line noise otherwise, as a real device at the wrong speed appears.
TEST(SerialAutoDetect, FindsTheSpeedOfADeviceOnAPty)
{
    ostrel::testsupport::PtyPair pty;
    std::atomic<bool> stop = false;
    std::thread device([&] {
        while (!stop) {
            pollfd watch{pty.master(), POLLIN, 0};
            if (::poll(&watch, 1, 50) <= 0)
                continue;
            char buffer[256];
            const ssize_t got = ::read(pty.master(), buffer, sizeof buffer);
            if (got <= 0 || std::string_view(buffer, static_cast<size_t>(got)).find('\r') == std::string_view::npos)
                continue;
            termios line{};
            ::tcgetattr(pty.master(), &line);
            pty.write(cfgetospeed(&line) == B57600 ? "\r\nrouter login: " : "\xf8\x80\xfe\x1c\x9f\xe0\xff");
        }
    });
    // The production listening windows: shorter ones would race the device on a busy machine.
    SerialSessionProbe probe;
    const auto result = SerialAutoDetect::run(probe, pty.slavePath(), SerialAutoDetect::commonRates);
    stop = true;
    device.join();
    EXPECT_EQ(result.best, 57600);
    ASSERT_EQ(result.scores.size(), 6u);
    for (const auto& score : result.scores) {
        if (score.baud != 57600) {
            EXPECT_LT(score.score, SerialAutoDetect::minimumScore) << score.baud;
        }
    }
}
