#include "OstrelSessions/Import/PuttyImporter.h"

#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"

#include <charconv>

namespace ostrel::sessions {

namespace {

class Settings {
public:
    Settings(const RegistryReader& reader, const std::string& key) : m_reader(reader), m_key(key) {}

    // A non-empty string value; numbers and empty texts count as missing. Not trimmed.
    std::optional<std::string> text(std::string_view name) const
    {
        const auto value = m_reader.value(m_key, name);
        if (!value)
            return std::nullopt;
        const auto* text = std::get_if<RegistryText>(&*value);
        if (!text || text->value.empty())
            return std::nullopt;
        return text->value;
    }

    // A dword as it is, or a text that reads as a signed 64-bit decimal after trimming blanks.
    std::optional<int64_t> number(std::string_view name) const
    {
        const auto value = m_reader.value(m_key, name);
        if (!value)
            return std::nullopt;
        if (const auto* number = std::get_if<RegistryNumber>(&*value))
            return number->value;
        std::string trimmed = platform::Text::trimWhitespace(std::get<RegistryText>(*value).value);
        std::string_view digits = trimmed;
        if (digits.starts_with('+'))
            digits.remove_prefix(1);
        if (digits.empty() || (trimmed.front() == '+' && (digits.front() < '0' || digits.front() > '9')))
            return std::nullopt;
        int64_t result = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
        if (error != std::errc() || end != digits.data() + digits.size())
            return std::nullopt;
        return result;
    }

private:
    const RegistryReader& m_reader;
    const std::string& m_key;
};

int hexDigit(char32_t c)
{
    if (c >= U'0' && c <= U'9')
        return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f')
        return static_cast<int>(c - U'a' + 10);
    if (c >= U'A' && c <= U'F')
        return static_cast<int>(c - U'A' + 10);
    return -1;
}

// PuTTY counts stop bits in halves.
SerialStopBits stopBitsFromHalves(std::optional<int64_t> halves)
{
    if (halves == 3)
        return SerialStopBits::OnePointFive;
    if (halves == 4)
        return SerialStopBits::Two;
    return SerialStopBits::One;
}

template <typename Enum, size_t N>
Enum fromIndex(std::optional<int64_t> index, const std::array<Enum, N>& values)
{
    if (index && *index >= 0 && *index < static_cast<int64_t>(N))
        return values[static_cast<size_t>(*index)];
    return values[0];
}

ImportedClient readSerial(const Settings& settings, ImportedClient client, const std::string& line)
{
    SerialOptions options;
    options.portName = line;
    options.baudRate = settings.number("SerialSpeed").value_or(9600);
    options.dataBits = settings.number("SerialDataBits").value_or(8);
    options.stopBits = stopBitsFromHalves(settings.number("SerialStopHalfbits"));
    options.parity = fromIndex(settings.number("SerialParity"), AllSerialParities);
    options.flowControl = fromIndex(settings.number("SerialFlowControl"), AllSerialFlowControls);
    client.serial = options;
    if (!line.starts_with('/') && !line.starts_with("cu.") && !line.starts_with("tty."))
        client.warnings = {"The serial port '" + line
                           + "' is a Windows name. Choose this computer's port (such as /dev/ttyUSB0) in the client's settings."};
    return client;
}

void readProxy(const Settings& settings, ImportedClient& client)
{
    const auto method = settings.number("ProxyMethod");
    if (!method || *method == 0)
        return;
    const auto host = settings.text("ProxyHost");
    if (!host)
        return;
    const int64_t port = settings.number("ProxyPort").value_or(0);
    const auto user = settings.text("ProxyUsername");
    switch (*method) {
    case 1: client.proxy = ImportedProxy{"socks4", *host, port, user}; break;
    case 2: client.proxy = ImportedProxy{"socks5", *host, port, user}; break;
    case 3: client.proxy = ImportedProxy{"http", *host, port, user}; break;
    case 4:
        client.proxy = ImportedProxy{"telnet", *host, port, user};
        client.warnings.push_back("The telnet proxy was not imported.");
        break;
    case 5:
        client.proxy = ImportedProxy{"command", *host, port, user};
        client.warnings.push_back("The local proxy command was not imported.");
        break;
    case 6:
        client.proxyJump = {ImportedJump{*host, port >= 1 ? std::optional(port) : std::nullopt, user}};
        break;
    default:
        client.warnings.push_back("Proxy type " + std::to_string(*method) + " is not supported and was not imported.");
    }
}

// Minutes times 60 plus seconds; huge values from a session file give no keep-alive rather than
// wrapping around.
std::optional<int64_t> keepAlive(const Settings& settings)
{
    int64_t minutesAsSeconds = 0;
    int64_t total = 0;
    if (__builtin_mul_overflow(settings.number("PingInterval").value_or(0), int64_t{60}, &minutesAsSeconds)
        || __builtin_add_overflow(minutesAsSeconds, settings.number("PingIntervalSecs").value_or(0), &total))
        return std::nullopt;
    if (total < 1)
        return std::nullopt;
    return total;
}

} // namespace

std::string PuttyImporter::decodeSessionName(std::string_view escaped)
{
    const std::u32string scalars = platform::Unicode::scalars(escaped);
    std::string bytes;
    for (size_t i = 0; i < scalars.size(); ++i) {
        if (scalars[i] == U'%' && i + 2 < scalars.size()) {
            const int high = hexDigit(scalars[i + 1]);
            const int low = hexDigit(scalars[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        bytes += platform::Unicode::utf8(std::u32string_view(&scalars[i], 1));
    }
    if (platform::Text::isValidUtf8(bytes))
        return bytes;
    std::u32string latin1;
    for (const char byte : bytes)
        latin1.push_back(static_cast<unsigned char>(byte));
    return platform::Unicode::utf8(latin1);
}

std::vector<PortForwardSpec> PuttyImporter::parsePortForwardings(const std::optional<std::string>& text,
                                                                 std::vector<std::string>& warnings)
{
    std::vector<PortForwardSpec> forwards;
    if (!text || platform::Text::trimWhitespace(*text).empty())
        return forwards;
    size_t start = 0;
    while (start <= text->size()) {
        size_t comma = text->find(',', start);
        if (comma == std::string::npos)
            comma = text->size();
        const std::string entry = platform::Text::trimWhitespace(std::string_view(*text).substr(start, comma - start));
        start = comma + 1;
        if (entry.empty())
            continue;
        std::string_view rest = entry;
        if (rest.size() >= 2 && (rest[0] == '4' || rest[0] == '6')
            && ((rest[1] >= 'A' && rest[1] <= 'Z') || (rest[1] >= 'a' && rest[1] <= 'z')))
            rest.remove_prefix(1);
        std::optional<PortForwardKind> kind;
        switch (rest.front()) {
        case 'L': case 'l': kind = PortForwardKind::Local; break;
        case 'R': case 'r': kind = PortForwardKind::Remote; break;
        case 'D': case 'd': kind = PortForwardKind::Dynamic; break;
        default: break;
        }
        bool imported = false;
        if (kind) {
            rest.remove_prefix(1);
            std::string spec(rest);
            if (const size_t equals = rest.find('='); equals != std::string_view::npos)
                spec = *kind == PortForwardKind::Dynamic
                    ? std::string(rest.substr(0, equals))
                    : std::string(rest.substr(0, equals)) + " " + std::string(rest.substr(equals + 1));
            try {
                forwards.push_back(PortForwardSpec::parse(*kind, spec));
                imported = true;
            } catch (const PortForwardFormatError&) {
            }
        }
        if (!imported)
            warnings.push_back("Port forward '" + entry + "' could not be imported.");
    }
    return forwards;
}

std::optional<ImportedClient> PuttyImporter::readSession(const RegistryReader& reader, const std::string& key,
                                                         const std::string& name)
{
    const Settings settings(reader, key);
    ImportedClient client(name, "putty");
    const std::string protocolText = settings.text("Protocol").value_or("ssh");
    const std::string protocol = platform::Text::lowercased(protocolText);
    if (protocol == "ssh")
        client.protocol = ImportedProtocol::Ssh;
    else if (protocol == "telnet")
        client.protocol = ImportedProtocol::Telnet;
    else if (protocol == "serial")
        client.protocol = ImportedProtocol::Serial;
    else if (protocol == "raw")
        client.protocol = ImportedProtocol::Raw;
    else {
        client.protocol = ImportedProtocol::Unsupported;
        client.warnings.push_back("Protocol '" + protocolText + "' is not supported.");
    }

    if (client.protocol == ImportedProtocol::Serial) {
        const auto line = settings.text("SerialLine");
        if (!line)
            return std::nullopt;
        return readSerial(settings, std::move(client), *line);
    }

    const auto hostName = settings.text("HostName");
    if (!hostName)
        return std::nullopt;
    client.username = settings.text("UserName");
    const size_t at = hostName->rfind('@');
    if (at != std::string::npos && at != 0) {
        client.host = hostName->substr(at + 1);
        if (!client.username)
            client.username = hostName->substr(0, at);
    } else {
        client.host = *hostName;
    }

    const auto port = settings.number("PortNumber");
    if (port && *port >= 1)
        client.port = *port;
    else
        client.port = client.protocol == ImportedProtocol::Ssh ? 22 : client.protocol == ImportedProtocol::Telnet ? 23 : 0;

    readProxy(settings, client);
    client.keepAliveSeconds = keepAlive(settings);
    if (const auto keyFile = settings.text("PublicKeyFile"))
        client.identityFiles = {*keyFile};
    client.forwards = parsePortForwardings(settings.text("PortForwardings"), client.warnings);
    return client;
}

std::vector<ImportedClient> PuttyImporter::importSessions(const RegistryReader& reader, const platform::CancelToken& cancel)
{
    std::vector<ImportedClient> clients;
    for (const auto& listed : reader.subKeyNames(sessionsKey)) {
        cancel.throwIfCancelled();
        const std::string key = std::string(sessionsKey) + "\\" + listed;
        if (auto client = readSession(reader, key, decodeSessionName(listed)))
            clients.push_back(std::move(*client));
    }
    return clients;
}

std::vector<ImportedClient> PuttyImporter::importRegFile(ByteView data)
{
    const RegFileRegistry registry(data);
    return importSessions(registry);
}

std::vector<ImportedClient> PuttyImporter::importLocalPutty()
{
    return importSessions(PuttyFolderRegistry());
}

} // namespace ostrel::sessions
