#include "OstrelTransfer/HostCodec.h"

#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"

#include <zlib.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>

namespace ostrel::transfer {

namespace {

using data::JSONObject;
using data::JSONValue;

constexpr const char* NotAList = "This isn't a Ostrel host list.";

// Raised while reading a document that is not a host list; never leaves parse().
struct NotAHostList {};

size_t units(std::string_view text)
{
    return platform::Text::toUtf16(text).size();
}

std::string trimmed(std::string_view text)
{
    return platform::Text::trimWhitespaceAndNewlines(text);
}

bool isWhiteSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isControl(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool hasControl(std::string_view text)
{
    for (const char32_t c : platform::Unicode::scalars(text))
        if (isControl(c))
            return true;
    return false;
}

std::string withoutControls(std::string_view text)
{
    std::u32string kept;
    for (const char32_t c : platform::Unicode::scalars(text))
        if (!isControl(c))
            kept.push_back(c);
    return platform::Unicode::utf8(kept);
}

// The host rule: no White_Space, "/", "@", backslash.
bool isHostText(std::string_view host)
{
    for (const char32_t c : platform::Unicode::scalars(host))
        if (isWhiteSpace(c) || c == U'/' || c == U'@' || c == U'\\')
            return false;
    return true;
}

std::string number(int64_t value)
{
    return std::to_string(value);
}

std::vector<std::pair<std::string_view, std::string>> members(const HostEntry& entry)
{
    std::vector<std::pair<std::string_view, std::string>> out{{"Name", HostCodec::quote(entry.name)},
                                                              {"Protocol", HostCodec::quote(entry.protocol)}};
    const auto text = [&](std::string_view key, const std::optional<std::string>& value) {
        if (value)
            out.emplace_back(key, HostCodec::quote(*value));
    };
    const auto integer = [&](std::string_view key, const std::optional<int64_t>& value) {
        if (value)
            out.emplace_back(key, number(*value));
    };
    text("Host", entry.host);
    integer("Port", entry.port);
    text("Username", entry.username);
    text("Color", entry.color);
    text("Folder", entry.folder);
    text("Auth", entry.auth);
    integer("Keepalive", entry.keepalive);
    text("ProxyType", entry.proxyType);
    text("ProxyHost", entry.proxyHost);
    integer("ProxyPort", entry.proxyPort);
    text("ProxyUser", entry.proxyUser);
    text("SerialPort", entry.serialPort);
    integer("Baud", entry.baud);
    return out;
}

JSONObject fold(const JSONObject& object)
{
    JSONObject out;
    for (const auto& member : object.members)
        out.members.emplace_back(platform::Text::asciiLowercased(member.key), member.value);
    return out;
}

const JSONValue* member(const JSONObject& object, std::string_view key)
{
    // The last of a repeated key wins, as the reader finds it.
    const JSONValue* found = nullptr;
    for (const auto& each : object.members)
        if (each.key == key)
            found = &each.value;
    return found;
}

std::optional<std::string> string(const JSONObject& object, std::string_view key)
{
    const JSONValue* value = member(object, key);
    if (!value || value->isNull())
        return std::nullopt;
    if (value->kind() != JSONValue::Kind::String)
        throw NotAHostList{};
    return value->stringValue();
}

std::optional<int64_t> integer(const JSONObject& object, std::string_view key)
{
    const JSONValue* value = member(object, key);
    if (!value || value->isNull())
        return std::nullopt;
    if (value->kind() != JSONValue::Kind::Number)
        throw NotAHostList{};
    const auto real = value->doubleValue();
    if (!real || std::round(*real) != *real || std::fabs(*real) > 2147483647.0)
        throw NotAHostList{};
    return static_cast<int64_t>(*real);
}

HostEntry readEntry(const JSONValue& element)
{
    const JSONObject* raw = element.objectValue();
    if (!raw)
        throw NotAHostList{};
    const JSONObject object = fold(*raw);
    HostEntry entry;
    entry.name = string(object, "name").value_or("");
    const JSONValue* protocol = member(object, "protocol");
    entry.protocol = !protocol ? "ssh" : string(object, "protocol").value_or("");
    entry.host = string(object, "host");
    entry.port = integer(object, "port");
    entry.username = string(object, "username");
    entry.color = string(object, "color");
    entry.folder = string(object, "folder");
    entry.auth = string(object, "auth");
    entry.keepalive = integer(object, "keepalive");
    entry.proxyType = string(object, "proxytype");
    entry.proxyHost = string(object, "proxyhost");
    entry.proxyPort = integer(object, "proxyport");
    entry.proxyUser = string(object, "proxyuser");
    entry.serialPort = string(object, "serialport");
    entry.baud = integer(object, "baud");
    return entry;
}

std::string displayName(const std::string& name)
{
    if (name.empty())
        return "(no name)";
    if (units(name) <= 40)
        return name;
    return platform::Text::prefixGraphemes(name, 40) + "\u2026";
}

std::optional<std::string> inflatePayload(std::string_view payload, std::vector<std::string>& problems)
{
    std::string standard(payload);
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (standard.size() % 4 != 0)
        standard.push_back('=');
    const auto bytes = platform::Crypto::fromBase64Strict(standard);
    if (!bytes) {
        problems.emplace_back("The code is damaged.");
        return std::nullopt;
    }
    auto inflated = HostCodec::inflateRaw(*bytes, HostCodec::maxFileBytes);
    if (const auto* refused = std::get_if<HostCodec::Refused>(&inflated)) {
        problems.emplace_back(refused->reason == "too much" ? "The code holds too much data." : "The code is damaged.");
        return std::nullopt;
    }
    return platform::Text::repairUtf8(toString(std::get<Bytes>(inflated)));
}

bool isSerialPortText(const std::string& port)
{
    // A list can come from anyone who shows a QR code; a serial port later opens a device.
    if (hasControl(port))
        return false;
    if (port.find('/') != std::string::npos && (!port.starts_with("/dev/") || port.find("..") != std::string::npos))
        return false;
    return true;
}

} // namespace

std::string HostCodec::quote(std::string_view text)
{
    std::string out = "\"";
    char escaped[8];
    for (const char16_t unit : platform::Text::toUtf16(text)) {
        switch (unit) {
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        case 0x5C: out += "\\\\"; break;
        case 0x22: case 0x26: case 0x27: case 0x2B: case 0x3C: case 0x3E: case 0x60:
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
            out += escaped;
            break;
        default:
            if (unit >= 0x20 && unit <= 0x7E) {
                out.push_back(static_cast<char>(unit));
            } else {
                std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
                out += escaped;
            }
        }
    }
    out += "\"";
    return out;
}

std::string HostCodec::timestamp(std::chrono::system_clock::time_point at)
{
    using namespace std::chrono;
    using Ticks = duration<int64_t, std::ratio<1, 10000000>>;
    const Ticks ticks = floor<Ticks>(at.time_since_epoch());
    const seconds wholeSeconds = floor<seconds>(ticks);
    const int64_t fraction = (ticks - Ticks(wholeSeconds)).count();
    const days day = floor<days>(wholeSeconds);
    const year_month_day date{sys_days{day}};
    const hh_mm_ss<seconds> clock{wholeSeconds - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%07lld+00:00", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long long>(clock.hours().count()), static_cast<long long>(clock.minutes().count()),
                  static_cast<long long>(clock.seconds().count()), static_cast<long long>(fraction));
    return text;
}

std::string HostCodec::exportText(const std::vector<HostEntry>& hosts, std::optional<std::chrono::system_clock::time_point> at)
{
    std::string out = "{\n  \"Format\": " + quote(format) + ",\n  \"Version\": 1,\n  \"Exported\": "
        + quote(timestamp(at.value_or(std::chrono::system_clock::now()))) + ",\n  \"Hosts\": [";
    if (hosts.empty())
        return out + "]\n}";
    out += "\n";
    for (size_t i = 0; i < hosts.size(); ++i) {
        if (i > 0)
            out += ",\n";
        out += "    {\n";
        const auto pairs = members(hosts[i]);
        for (size_t m = 0; m < pairs.size(); ++m) {
            if (m > 0)
                out += ",\n";
            out += "      \"" + std::string(pairs[m].first) + "\": " + pairs[m].second;
        }
        out += "\n    }";
    }
    return out + "\n  ]\n}";
}

std::string HostCodec::compactEntry(const HostEntry& host)
{
    std::string out = "{";
    const auto pairs = members(host);
    for (size_t m = 0; m < pairs.size(); ++m) {
        if (m > 0)
            out += ",";
        out += "\"" + std::string(pairs[m].first) + "\":" + pairs[m].second;
    }
    return out + "}";
}

namespace {

std::string compactOf(const std::vector<std::string_view>& entries)
{
    std::string out = "{\"Format\":" + HostCodec::quote(HostCodec::format) + ",\"Version\":1,\"Hosts\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0)
            out += ",";
        out += entries[i];
    }
    return out + "]}";
}

} // namespace

std::string HostCodec::compact(const std::vector<HostEntry>& hosts)
{
    std::vector<std::string> written;
    written.reserve(hosts.size());
    for (const auto& host : hosts)
        written.push_back(compactEntry(host));
    return compactOf(std::vector<std::string_view>(written.begin(), written.end()));
}

namespace {

// One compressor per thread, reset between uses: the QR plan compresses thousands of pages, and
// setting up zlib's window and tables dominates at these sizes.
struct Compressor {
    z_stream stream{};
    bool ready = false;
    Compressor() { ready = deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~Compressor()
    {
        if (ready)
            deflateEnd(&stream);
    }
};

} // namespace

std::optional<Bytes> HostCodec::deflate(ByteView bytes)
{
    thread_local Compressor compressor;
    if (!compressor.ready || deflateReset(&compressor.stream) != Z_OK)
        return std::nullopt;
    z_stream& stream = compressor.stream;
    Bytes out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 16);
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = ::deflate(&stream, Z_FINISH);
    const size_t written = stream.total_out;
    if (result != Z_STREAM_END)
        return std::nullopt;
    out.resize(written);
    return out;
}

std::variant<Bytes, HostCodec::Refused> HostCodec::inflateRaw(ByteView bytes, size_t limit)
{
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK)
        return Refused{"damaged"};
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    Bytes out;
    std::array<uint8_t, 8192> step{};
    std::variant<Bytes, Refused> result = Refused{"damaged"};
    while (true) {
        stream.next_out = step.data();
        stream.avail_out = static_cast<uInt>(step.size());
        const int status = ::inflate(&stream, Z_NO_FLUSH);
        const size_t produced = step.size() - stream.avail_out;
        out.insert(out.end(), step.begin(), step.begin() + static_cast<std::ptrdiff_t>(produced));
        if (out.size() > limit) {
            result = Refused{"too much"};
            break;
        }
        if (status == Z_STREAM_END || status == Z_BUF_ERROR) {
            result = std::move(out);
            break;
        }
        if (status == Z_OK) {
            if (produced == 0 && stream.avail_in == 0) {
                result = std::move(out);
                break;
            }
            continue;
        }
        break;
    }
    inflateEnd(&stream);
    return result;
}

std::optional<std::string> HostCodec::toQrText(const std::vector<HostEntry>& hosts)
{
    std::vector<std::string> written;
    written.reserve(hosts.size());
    for (const auto& host : hosts)
        written.push_back(compactEntry(host));
    return toQrTextOfEntries(std::vector<std::string_view>(written.begin(), written.end()));
}

std::optional<std::string> HostCodec::toQrTextOfEntries(const std::vector<std::string_view>& entries)
{
    const auto packed = deflate(asBytes(compactOf(entries)));
    if (!packed)
        return std::nullopt;
    std::string text = platform::Crypto::base64(*packed);
    for (char& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    text = std::string(qrPrefix) + text;
    if (text.size() > maxQrChars)
        return std::nullopt;
    return text;
}

std::variant<HostEntry, HostCodec::Refused> HostCodec::validate(const HostEntry& entry)
{
    HostEntry clean;
    clean.name = withoutControls(trimmed(entry.name));
    if (clean.name.empty() || units(clean.name) > 80)
        return Refused{"the name is missing or too long."};
    clean.protocol = platform::Text::lowercased(entry.protocol);
    if (clean.protocol != "ssh" && clean.protocol != "telnet" && clean.protocol != "raw" && clean.protocol != "serial")
        return Refused{"\"" + entry.protocol + "\" isn't a protocol that can be imported."};
    if (entry.host) {
        std::string host = trimmed(*entry.host);
        if (!host.empty() && units(host) <= 253)
            clean.host = std::move(host);
    }
    if (clean.protocol != "serial" && (!clean.host || !isHostText(*clean.host)))
        return Refused{"the host address is missing or has characters a host can't have."};
    if (entry.port && (*entry.port < 1 || *entry.port > 65535))
        return Refused{"the port isn't a valid number."};
    clean.port = entry.port;
    if (entry.username) {
        std::string user = trimmed(*entry.username);
        if (!user.empty() && units(user) <= 100) {
            if (hasControl(user))
                return Refused{"the user name has control characters."};
            clean.username = std::move(user);
        }
    }
    if (entry.color && entry.color->size() == 7 && entry.color->front() == '#'
        && entry.color->find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos)
        clean.color = entry.color;
    if (entry.folder) {
        std::string folder = withoutControls(trimmed(*entry.folder));
        if (!folder.empty() && units(folder) <= 80)
            clean.folder = std::move(folder);
    }
    if (entry.auth && (*entry.auth == "password" || *entry.auth == "key" || *entry.auth == "openssh"
                       || *entry.auth == "agent" || *entry.auth == "ask"))
        clean.auth = entry.auth;
    if (entry.keepalive && *entry.keepalive >= 0 && *entry.keepalive <= 3600)
        clean.keepalive = entry.keepalive;
    if (entry.proxyType && (*entry.proxyType == "none" || *entry.proxyType == "socks4" || *entry.proxyType == "socks5"
                            || *entry.proxyType == "http"))
        clean.proxyType = entry.proxyType;
    if (entry.proxyHost) {
        std::string proxy = trimmed(*entry.proxyHost);
        // The proxy is connected to later: it must pass the host rule and cannot pose as an option.
        if (!proxy.empty() && units(proxy) <= 253 && isHostText(proxy) && proxy.front() != '-')
            clean.proxyHost = std::move(proxy);
    }
    if (entry.proxyPort && *entry.proxyPort >= 1 && *entry.proxyPort <= 65535)
        clean.proxyPort = entry.proxyPort;
    if (entry.proxyUser) {
        std::string user = trimmed(*entry.proxyUser);
        if (!user.empty() && units(user) <= 100)
            clean.proxyUser = std::move(user);
    }
    if (entry.serialPort) {
        std::string port = trimmed(*entry.serialPort);
        if (!port.empty() && units(port) <= 40 && isSerialPortText(port))
            clean.serialPort = std::move(port);
    }
    if (entry.baud && *entry.baud >= 50 && *entry.baud <= 4000000)
        clean.baud = entry.baud;
    return clean;
}

HostParseResult HostCodec::parse(std::string_view input)
{
    HostParseResult result;
    std::string text = trimmed(input);
    if (std::string_view(text).starts_with(qrPrefix))
        text = inflatePayload(std::string_view(text).substr(qrPrefix.size()), result.problems).value_or("");
    if (text.empty() && result.problems.empty())
        result.problems.emplace_back("The file is empty.");
    if (units(text) > maxFileBytes) {
        result.problems.emplace_back("The file is too large to be a host list.");
        return result;
    }
    if (text.empty())
        return result;
    std::optional<std::string> listFormat = std::string(format);
    int64_t version = 1;
    std::vector<HostEntry> entries;
    try {
        const JSONValue document = JSONValue::parse(text);
        const JSONObject* top = document.objectValue();
        if (!top)
            throw NotAHostList{};
        const JSONObject object = fold(*top);
        if (member(object, "format"))
            listFormat = string(object, "format");
        version = integer(object, "version").value_or(1);
        const JSONValue* hosts = member(object, "hosts");
        if (hosts && !hosts->isNull()) {
            const auto* array = hosts->arrayValue();
            if (!array)
                throw NotAHostList{};
            for (const auto& element : *array)
                entries.push_back(readEntry(element));
        }
    } catch (const NotAHostList&) {
        result.problems.emplace_back(NotAList);
        return result;
    } catch (const JSONValue::ParseError&) {
        result.problems.emplace_back(NotAList);
        return result;
    }
    if (listFormat != format) {
        result.problems.emplace_back(NotAList);
        return result;
    }
    if (version != 1) {
        result.problems.push_back("This list was made by a newer Ostrel (format " + std::to_string(version)
                                  + "). Update Ostrel to read it.");
        return result;
    }
    for (size_t i = 0; i < entries.size() && i < maxHosts; ++i) {
        auto checked = validate(entries[i]);
        if (auto* host = std::get_if<HostEntry>(&checked))
            result.hosts.push_back(std::move(*host));
        else
            result.problems.push_back("Skipped \"" + displayName(entries[i].name) + "\": " + std::get<Refused>(checked).reason);
    }
    if (entries.size() > maxHosts)
        result.problems.emplace_back("Only the first 5000 hosts were read.");
    return result;
}

} // namespace ostrel::transfer
