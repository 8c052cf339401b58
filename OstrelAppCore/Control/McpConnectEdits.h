#pragma once
// The byte-level editors behind McpConnect: the positional JSON view with its insertion and
// deletion of our server entry, and the line editor of Codex's TOML file. They compute new
// bytes only; reading and writing files is McpConnect's.

#include "OstrelPlatform/Bytes.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core::McpConnect::detail {

// A JSON string literal: the short escapes, \u00XX for the other control characters, every
// other character (slash and non-ASCII included) as it is.
std::string jsonQuoted(std::string_view text);

// The JSON file's new bytes with our entry; nothing when the file is not a usable JSON object
// (or empty).
std::optional<Bytes> jsonAdding(ByteView bytes, std::string_view exe);
// The new bytes without our entry, or the old ones when there is nothing to take out; nothing
// when the file is not usable JSON.
std::optional<Bytes> jsonRemoving(ByteView bytes);
// The command of our entry as the shared JSON reader sees it (keys matched as its lookup
// does); nothing when the file or the entry is not usable.
std::optional<std::string> jsonCommand(ByteView bytes);

// Codex. `lines` splits at LF and keeps a CR before it; each line is raw bytes.
std::vector<std::string> tomlLines(ByteView bytes);
std::optional<std::string> tomlCommand(const std::vector<std::string>& lines);
// The file with our table, or nothing when the bytes are not valid UTF-8.
std::optional<Bytes> tomlAdding(ByteView bytes, std::string_view exe);
// The file without our table (the old bytes when it has none); nothing for invalid UTF-8.
std::optional<Bytes> tomlRemoving(ByteView bytes);

} // namespace ostrel::core::McpConnect::detail
