#include "OstrelData/ClientRows.h"

#include "OstrelData/RowCoding.h"

#include <charconv>

namespace ostrel::data {

Folder Folder::fromJson(const JSONValue& json)
{
    return detail::readRow<Folder>(json);
}

JSONValue Folder::json() const
{
    return detail::writeRow(*this);
}

bool operator==(const Folder& a, const Folder& b)
{
    return detail::rowsEqual(a, b);
}

ClientRow ClientRow::fromJson(const JSONValue& json)
{
    return detail::readRow<ClientRow>(json);
}

JSONValue ClientRow::json() const
{
    return detail::writeRow(*this);
}

bool operator==(const ClientRow& a, const ClientRow& b)
{
    return detail::rowsEqual(a, b);
}

ClientOptions ClientRow::settings() const
{
    if (!options.objectValue())
        return ClientOptions{};
    return ClientOptions::fromJson(options);
}

int64_t ClientRow::defaultPort(std::string_view protocol)
{
    if (protocol == "ssh")
        return 22;
    if (protocol == "telnet")
        return 23;
    return 0;
}

namespace {

std::string decimal(int64_t value)
{
    char digits[24];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

} // namespace

std::string ClientRow::address() const
{
    if (protocol == "local")
        return settings().localProfile.value_or("This computer");
    if (protocol == "serial") {
        const ClientOptions serial = settings();
        return serial.serialPort.value_or("port?") + " at " + decimal(serial.baud);
    }
    std::string text;
    if (username && !username->empty())
        text += *username + "@";
    text += host.value_or("");
    if (port && *port != defaultPort(protocol))
        text += ":" + decimal(*port);
    return text;
}

} // namespace ostrel::data
