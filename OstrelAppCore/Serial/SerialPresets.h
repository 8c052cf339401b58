#pragma once
// Serial line settings with their one-line summary, and the catalogue of device presets that
// ships as the resource "serial-presets.json" (read once, on first use).

#include "OstrelData/ClientOptions.h"
#include "OstrelPlatform/Bytes.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::core {

struct SerialLine {
    int64_t baud = 9600;
    int64_t dataBits = 8;
    std::string parity = "none";        // none, even, odd, mark, space
    std::string stopBits = "1";         // 1, 1.5, 2
    std::string flowControl = "none";   // none, xonxoff, rtscts, dsrdtr

    // A client's settings; parity and flow control lower-cased, the rest as they are.
    static SerialLine from(const data::ClientOptions& options);
    // "9600 8N1", "115200 8N1, RTS/CTS".
    std::string summary() const;
    bool operator==(const SerialLine&) const = default;
};

struct SerialPreset {
    std::string id;
    std::string vendor;
    std::string family;
    int64_t baud = 9600;
    int64_t dataBits = 8;
    std::string parity = "none";
    std::string stopBits = "1";
    std::string flowControl = "none";
    std::string note;
    std::string source = "unverified";  // verified, partial, unverified

    SerialLine line() const { return {baud, dataBits, parity, stopBits, flowControl}; }
    std::string label() const;
    std::string menuLabel() const;
    std::string sourceText() const;
    std::string help() const;
    // Writes the five line settings into `options`; nothing else changes.
    void apply(data::ClientOptions& options) const;
    bool operator==(const SerialPreset&) const = default;
};

namespace SerialPresets {
    inline constexpr const char* fileName = "serial-presets.json";

    const std::vector<SerialPreset>& all();
    std::optional<std::filesystem::path> find(const std::optional<std::filesystem::path>& resources,
                                              const std::vector<std::filesystem::path>& starts);
    std::vector<SerialPreset> load(const std::filesystem::path& file);
    std::vector<SerialPreset> parse(ByteView bytes);
    std::vector<SerialPreset> parse(std::string_view text);
    std::optional<std::string> problem(const SerialPreset& preset);
    std::vector<SerialPreset> usable(const std::vector<SerialPreset>& presets);
    std::vector<std::pair<std::string, std::vector<SerialPreset>>> byVendor(const std::vector<SerialPreset>& presets);
    std::vector<SerialPreset> matching(const SerialLine& line, const std::vector<SerialPreset>& presets);
    std::optional<SerialPreset> match(const SerialLine& line, const std::vector<SerialPreset>& presets);
    std::optional<SerialPreset> shown(const std::optional<SerialLine>& line, const std::optional<std::string>& chosen,
                                      const std::vector<SerialPreset>& presets);
    // "<port>  <summary>", "serial port" when the port is blank.
    std::string tabTip(std::string_view port, const SerialLine& line);
    std::string tabTip(const data::ClientOptions& options);
} // namespace SerialPresets

} // namespace ostrel::core
