#pragma once
// Bedrock test helpers: ConverseStream bodies encoded from their text description (see
// fixtures/aws/README), and a check of a request's signature against the request as it
// arrived at the server, with the signer the published and botocore vectors proved.

#include "OstrelAI/Aws/SigV4.h"

#include "OstrelAI/tests/Support/EventStreamEncoder.h"

#include "testsupport/HttpServer.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostrel::ai::testing {

// One frame per line of a description file.
inline std::vector<Bytes> converseFrames(const std::filesystem::path& file)
{
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    std::vector<Bytes> frames;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() == '#')
            continue;
        const size_t first = line.find(' ');
        const std::string kind = line.substr(0, first);
        const std::string rest = first == std::string::npos ? "" : line.substr(first + 1);
        if (kind == "bare") {
            frames.push_back(encodeMessage(std::vector<EventHeader>{}, rest));
            continue;
        }
        const size_t second = rest.find(' ');
        const std::string type = rest.substr(0, second);
        const std::string tail = second == std::string::npos ? "" : rest.substr(second + 1);
        if (kind == "event")
            frames.push_back(converseEvent(type, tail));
        else if (kind == "exception")
            frames.push_back(encodeMessage({EventHeader::string(":exception-type", type),
                                            EventHeader::string(":content-type", "application/json"),
                                            EventHeader::string(":message-type", "exception")},
                                           tail));
        else if (kind == "error")
            frames.push_back(encodeMessage({EventHeader::string(":error-code", type), EventHeader::string(":error-message", tail),
                                            EventHeader::string(":message-type", "error")},
                                           ""));
        else
            throw std::runtime_error("unknown frame kind " + kind);
    }
    return frames;
}

inline std::chrono::system_clock::time_point parseAmzDate(const std::string& text)
{
    using namespace std::chrono;
    const auto number = [&](size_t at, size_t length) { return std::stoi(text.substr(at, length)); };
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z')
        throw std::runtime_error("not an x-amz-date: " + text);
    const sys_days day = year(number(0, 4)) / month(unsigned(number(4, 2))) / unsigned(number(6, 2));
    return day + hours(number(9, 2)) + minutes(number(11, 2)) + seconds(number(13, 2));
}

// The Authorization a request should carry, worked out from what arrived: every header its
// SignedHeaders list names, with the values the server received (repeats joined by ",", as
// the service joins them), the host it was sent to and its exact target and body.
inline std::string expectedAuthorization(const testsupport::HttpExchange& request, const std::string& region,
                                         const std::string& accessKeyId, const std::string& secret)
{
    const std::string auth = request.header("authorization").value_or("");
    const size_t start = auth.find("SignedHeaders=");
    if (start == std::string::npos)
        return "(no signed headers)";
    std::string names = auth.substr(start + 14, auth.find(',', start) - start - 14);
    SigV4::Headers extra;
    std::optional<std::string> token;
    std::string date;
    std::stringstream list(names);
    std::string name;
    while (std::getline(list, name, ';')) {
        std::string value;
        bool seen = false;
        for (const auto& [header, text] : request.headers) {
            std::string lower = header;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower == name) {
                value += (seen ? "," : "") + text;
                seen = true;
            }
        }
        if (name == "x-amz-date")
            date = value;
        else if (name == "x-amz-security-token")
            token = value;
        else if (name != "host")
            extra.emplace_back(name, value);
    }
    const std::string url = "https://" + request.header("host").value_or("") + request.target;
    const auto signedHeaders = SigV4::sign(request.method, url, asBytes(request.body), region, "bedrock",
                                           {accessKeyId, secret, token}, parseAmzDate(date), extra);
    return signedHeaders.at("authorization");
}

} // namespace ostrel::ai::testing
