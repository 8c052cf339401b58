#pragma once
// A read-only face over the two places PuTTY's sessions come from: a Windows registry export
// file ("reg export", any of the encodings Windows writes) and PuTTY's own sessions folder on
// this computer. Key paths begin at "Software", single backslashes, no hive.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace ostrel::sessions {

struct RegistryText {
    std::string value;
    bool operator==(const RegistryText&) const = default;
};
struct RegistryNumber {
    int64_t value = 0;                  // the signed reading of a dword's 32 bits
    bool operator==(const RegistryNumber&) const = default;
};
using RegistryValue = std::variant<RegistryText, RegistryNumber>;

class RegistryReader {
public:
    virtual ~RegistryReader() = default;
    virtual std::vector<std::string> subKeyNames(std::string_view path) const = 0;
    virtual std::optional<RegistryValue> value(std::string_view path, std::string_view name) const = 0;
};

class RegFileRegistry : public RegistryReader {
public:
    class NotARegFile : public Error {
    public:
        NotARegFile();
    };

    explicit RegFileRegistry(ByteView data);      // throws NotARegFile
    explicit RegFileRegistry(std::string_view text);
    // Whatever encoding the export came in, as UTF-8 text; never fails.
    static std::string decode(ByteView data);

    std::vector<std::string> subKeyNames(std::string_view path) const override;
    std::optional<RegistryValue> value(std::string_view path, std::string_view name) const override;

    // Exposed for tests: one value line to its name and value, or nothing.
    static std::optional<std::pair<std::string, RegistryValue>> parseValueLine(std::string_view line);

private:
    std::unordered_map<std::string, std::unordered_map<std::string, RegistryValue>> m_keys;   // lower-cased
    std::vector<std::string> m_order;       // as first written
};

// One thread at a time: the session file last asked about is kept read, so a session's
// settings cost one read of its file, not one for each setting.
class PuttyFolderRegistry : public RegistryReader {
public:
    // Without a folder: ~/.putty/sessions.
    explicit PuttyFolderRegistry(std::optional<std::string> folder = std::nullopt);
    const std::string& folder() const { return m_folder; }

    std::vector<std::string> subKeyNames(std::string_view path) const override;
    std::optional<RegistryValue> value(std::string_view path, std::string_view name) const override;

private:
    std::string m_folder;
    mutable std::optional<std::string> m_readName;
    mutable std::unordered_map<std::string, std::string> m_readValues;   // lower-cased names, first value
};

} // namespace ostrel::sessions
