#include "OstrelSessions/Serial/SerialOptions.h"

namespace ostrel::sessions {

namespace {

template <class Enum, size_t N>
std::optional<Enum> parseBy(std::string_view text, const std::array<Enum, N>& all)
{
    for (const Enum value : all)
        if (toString(value) == text)
            return value;
    return std::nullopt;
}

} // namespace

std::string_view toString(SerialParity value)
{
    constexpr std::string_view texts[] = {"none", "odd", "even", "mark", "space"};
    return texts[size_t(value)];
}

std::string_view toString(SerialStopBits value)
{
    constexpr std::string_view texts[] = {"one", "onePointFive", "two"};
    return texts[size_t(value)];
}

std::string_view toString(SerialFlowControl value)
{
    constexpr std::string_view texts[] = {"none", "xonXoff", "rtsCts", "dsrDtr"};
    return texts[size_t(value)];
}

std::optional<SerialParity> parseSerialParity(std::string_view text)
{
    return parseBy(text, AllSerialParities);
}

std::optional<SerialStopBits> parseSerialStopBits(std::string_view text)
{
    return parseBy(text, AllSerialStopBits);
}

std::optional<SerialFlowControl> parseSerialFlowControl(std::string_view text)
{
    return parseBy(text, AllSerialFlowControls);
}

std::string SerialOptions::devicePath() const
{
    return !portName.empty() && portName[0] == '/' ? portName : "/dev/" + portName;
}

} // namespace ostrel::sessions
