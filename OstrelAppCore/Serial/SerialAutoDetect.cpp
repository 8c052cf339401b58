#include "OstrelAppCore/Serial/SerialAutoDetect.h"

#include "OstrelPlatform/Error.h"
#include "OstrelSessions/Serial/SerialSession.h"

#include <algorithm>
#include <mutex>

namespace ostrel::core {

double ReadabilityScorer::score(ByteView bytes)
{
    const size_t n = bytes.size();
    if (n == 0)
        return 0;
    size_t printable = 0;
    size_t letters = 0;
    for (uint8_t b : bytes) {
        if ((b >= 0x20 && b <= 0x7E) || b == 9 || b == 10 || b == 13)
            ++printable;
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'))
            ++letters;
    }
    const double count = static_cast<double>(n);
    const double length = 0.4 + 0.6 * std::min(count / 16.0, 1.0);
    const double share = static_cast<double>(printable) / count;
    const double l = static_cast<double>(letters) / (0.4 * count);
    const double letterFactor = l < 1 ? 0.5 + 0.5 * l : 1.0;
    return length * share * share * letterFactor;
}

Bytes ReadabilityScorer::bytes(std::string_view text)
{
    Bytes out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        // One 255 per scalar: skip the continuation bytes of this sequence.
        out.push_back(255);
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            ++i;
    }
    return out;
}

double ReadabilityScorer::score(std::string_view text)
{
    return score(ByteView(bytes(text)));
}

Bytes SerialSessionProbe::probe(const std::string& port, int64_t baud, const platform::CancelToken& cancel)
{
    sessions::SerialOptions options;
    options.portName = port;
    options.baudRate = baud;
    auto session = std::make_shared<sessions::SerialSession>(options);
    struct Collector {
        std::mutex mutex;   // guards text; output arrives on the session's reader queue
        std::string text;
    };
    auto collector = std::make_shared<Collector>();
    session->output = [collector](const std::string& text) {
        std::lock_guard lock(collector->mutex);
        collector->text += text;
    };
    session->connect(cancel);
    const auto listen = [&](std::chrono::milliseconds wait) {
        session->write("\r");
        if (cancel.waitFor(wait)) {
            session->close();
            throw CancelledError("The speed detection was cancelled.");
        }
    };
    listen(firstWait);
    listen(secondWait);
    std::string heard;
    {
        std::lock_guard lock(collector->mutex);
        heard = collector->text;
    }
    session->close();
    return ReadabilityScorer::bytes(heard);
}

AutoDetectResult SerialAutoDetect::run(SerialProbe& probe, const std::string& port, const std::vector<int64_t>& rates,
                                       const std::function<void(int64_t)>& trying, const platform::CancelToken& cancel)
{
    AutoDetectResult result;
    for (const int64_t baud : rates) {
        cancel.throwIfCancelled();
        if (trying)
            trying(baud);
        const Bytes heard = probe.probe(port, baud, cancel);
        result.scores.push_back({baud, ReadabilityScorer::score(ByteView(heard)), static_cast<int64_t>(heard.size())});
    }
    const BaudScore* best = nullptr;
    for (const auto& score : result.scores) {
        if (!best || score.score > best->score)
            best = &score;
    }
    if (best && best->score >= minimumScore)
        result.best = best->baud;
    return result;
}

std::string SerialAutoDetect::message(const AutoDetectResult& result)
{
    if (result.best)
        return "Readable text at " + std::to_string(*result.best)
            + ". The other settings are unchanged (the probe assumes 8N1).";
    return "No readable text at any common speed. Check the cable and the port; a quiet device may need a key "
           "pressed on it.";
}

std::string SerialAutoDetect::failure(const std::exception& error)
{
    const std::string description = error.what();
    std::string text = "Could not read the port: " + description;
    if (description.find("another program is using it") != std::string::npos)
        text += " (is it open in another tab?)";
    return text;
}

} // namespace ostrel::core
