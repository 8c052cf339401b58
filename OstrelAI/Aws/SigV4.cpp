#include "OstrelAI/Aws/SigV4.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"

namespace ostrel::ai {

namespace SigV4 {

namespace {

using platform::Crypto::hexLower;

constexpr std::string_view Algorithm = "AWS4-HMAC-SHA256";

struct UrlParts {
    std::string host;
    std::string path;
    std::string query;
};

UrlParts split(std::string_view url)
{
    const size_t scheme = url.find("://");
    const std::string_view afterScheme = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    const size_t hostEnd = afterScheme.find_first_of("/?");
    UrlParts parts;
    parts.host = std::string(afterScheme.substr(0, hostEnd));
    const std::string_view rest = hostEnd == std::string_view::npos ? std::string_view("/") : afterScheme.substr(hostEnd);
    const size_t question = rest.find('?');
    parts.path = std::string(rest.substr(0, question));
    if (question != std::string_view::npos)
        parts.query = std::string(rest.substr(question + 1));
    return parts;
}

std::string_view trimmedSpacesAndTabs(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

Bytes hmac(ByteView key, std::string_view message)
{
    return platform::Crypto::hmacSha256(key, asBytes(message));
}

void appendDigits(std::string& out, long value, int width)
{
    std::string digits = std::to_string(value);
    if (digits.size() < static_cast<size_t>(width))
        out.append(static_cast<size_t>(width) - digits.size(), '0');
    out += digits;
}

} // namespace

std::string amzDate(std::chrono::system_clock::time_point now)
{
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(now);
    const auto day = floor<days>(seconds);
    const year_month_day date(day);
    const hh_mm_ss time(seconds - day);
    std::string out;
    appendDigits(out, int(date.year()), 4);
    appendDigits(out, static_cast<long>(unsigned(date.month())), 2);
    appendDigits(out, static_cast<long>(unsigned(date.day())), 2);
    out += 'T';
    appendDigits(out, time.hours().count(), 2);
    appendDigits(out, time.minutes().count(), 2);
    appendDigits(out, static_cast<long>(time.seconds().count()), 2);
    out += 'Z';
    return out;
}

std::string canonicalPath(std::string_view path)
{
    if (path.empty())
        return "/";
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')
            || byte == '/' || byte == '-' || byte == '_' || byte == '.' || byte == '~';
        if (kept) {
            out += c;
        } else {
            out += '%';
            out += Hex[byte >> 4];
            out += Hex[byte & 0x0F];
        }
    }
    return out;
}

std::map<std::string, std::string> sign(std::string_view method, std::string_view url, ByteView body,
                                        std::string_view region, std::string_view service,
                                        const Credentials& credentials, std::chrono::system_clock::time_point now,
                                        const Headers& headers)
{
    const UrlParts parts = split(url);
    const std::string date = amzDate(now);
    const std::string stamp = date.substr(0, 8);
    const std::string scope = stamp + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";

    // std::map orders names by their bytes, which is the order the scheme signs them in.
    std::map<std::string, std::string> signedHeaders;
    for (const auto& [name, value] : headers)
        signedHeaders[platform::Text::asciiLowercased(name)] = std::string(trimmedSpacesAndTabs(value));
    signedHeaders["host"] = parts.host;
    signedHeaders["x-amz-date"] = date;
    if (credentials.sessionToken && !credentials.sessionToken->empty())
        signedHeaders["x-amz-security-token"] = *credentials.sessionToken;

    std::string names;
    std::string canonicalHeaders;
    for (const auto& [name, value] : signedHeaders) {
        names += (names.empty() ? "" : ";") + name;
        canonicalHeaders += name + ":" + value + "\n";
    }
    const std::string canonicalRequest = std::string(method) + "\n" + canonicalPath(parts.path) + "\n" + parts.query + "\n"
        + canonicalHeaders + "\n" + names + "\n" + hexLower(platform::Crypto::sha256(body));
    const std::string toSign = std::string(Algorithm) + "\n" + date + "\n" + scope + "\n"
        + hexLower(platform::Crypto::sha256(asBytes(canonicalRequest)));

    Bytes key = toBytes("AWS4" + credentials.secretAccessKey);
    for (const std::string_view step : {std::string_view(stamp), region, service, std::string_view("aws4_request")})
        key = hmac(key, step);
    const std::string signature = hexLower(hmac(key, toSign));

    signedHeaders["authorization"] = std::string(Algorithm) + " Credential=" + credentials.accessKeyId + "/" + scope
        + ", SignedHeaders=" + names + ", Signature=" + signature;
    return signedHeaders;
}

} // namespace SigV4

} // namespace ostrel::ai
