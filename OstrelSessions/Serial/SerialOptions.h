#pragma once
// The line settings of a serial session, with their three enumerations and the texts they are
// stored as.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::sessions {

enum class SerialParity : uint8_t { None, Odd, Even, Mark, Space };
enum class SerialStopBits : uint8_t { One, OnePointFive, Two };
enum class SerialFlowControl : uint8_t { None, XonXoff, RtsCts, DsrDtr };

inline constexpr std::array<SerialParity, 5> AllSerialParities = {
    SerialParity::None, SerialParity::Odd, SerialParity::Even, SerialParity::Mark, SerialParity::Space};
inline constexpr std::array<SerialStopBits, 3> AllSerialStopBits = {
    SerialStopBits::One, SerialStopBits::OnePointFive, SerialStopBits::Two};
inline constexpr std::array<SerialFlowControl, 4> AllSerialFlowControls = {
    SerialFlowControl::None, SerialFlowControl::XonXoff, SerialFlowControl::RtsCts, SerialFlowControl::DsrDtr};

std::string_view toString(SerialParity value);
std::string_view toString(SerialStopBits value);
std::string_view toString(SerialFlowControl value);
// Exact, case-sensitive matches of the texts above; anything else gives nothing.
std::optional<SerialParity> parseSerialParity(std::string_view text);
std::optional<SerialStopBits> parseSerialStopBits(std::string_view text);
std::optional<SerialFlowControl> parseSerialFlowControl(std::string_view text);

struct SerialOptions {
    std::string portName;
    int64_t baudRate = 9600;
    int64_t dataBits = 8;
    SerialParity parity = SerialParity::None;
    SerialStopBits stopBits = SerialStopBits::One;
    SerialFlowControl flowControl = SerialFlowControl::None;

    // portName when it begins with "/", else under /dev.
    std::string devicePath() const;
    bool operator==(const SerialOptions&) const = default;
};

} // namespace ostrel::sessions
