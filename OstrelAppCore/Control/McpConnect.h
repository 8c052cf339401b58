#pragma once
// Registers Ostrel's MCP server ("ostrel", the executable with "--mcp") in the configuration
// files of the AI tools on this computer, tells whether it is there and points at this copy, and
// takes it out again. The files belong to other programs, so they are edited in place: only the
// bytes of our own entry change, everything else (order, spacing, line ends, a byte-order mark,
// other servers) stays as it was. Every change goes through `write`, which keeps a one-time
// backup and replaces the file in one rename. No state; runs on the caller's thread, which is
// never the main thread: the files may sit on a disk that is slow to answer.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core::McpConnect {

struct Target {
    std::string id;
    std::string name;
    std::string path;       // the tool's configuration file
    bool installed = false; // evaluated when the target was made
    std::string hint;       // what to restart before the tool sees a change
    bool toml = false;      // Codex's TOML file rather than JSON
    bool operator==(const Target&) const = default;
};

enum class State : uint8_t { NotInstalled, NotConnected, Connected, WrongPath };

class Failure : public ostrel::Error {
public:
    using Error::Error;
    std::string message() const { return what(); }
    friend bool operator==(const Failure& a, const Failure& b) { return a.message() == b.message(); }
};

inline constexpr const char* backupSuffix = ".bak-before-ostrel";
inline constexpr const char* serverName = "ostrel";
// The largest tool file read: Claude Code keeps its history in ~/.claude.json, which grows to
// tens of megabytes.
inline constexpr size_t maxConfigBytes = size_t(256) << 20;
// Where a packaged Ostrel lives; written into the tools' files when the running executable
// can't be read, and always by the demo.
inline constexpr const char* installedExecutable = "/usr/bin/ostrel";

// Claude Code, Claude Desktop, Codex and Cursor, in that order. Claude Desktop's file is under
// the configuration home: $XDG_CONFIG_HOME when `home` is the person's own home folder (and
// the variable is set to an absolute path), else `home`/.config.
std::vector<Target> targets(const std::string& home);
// One of the tools' files as it is: nothing when it is missing; platform::FileError, whose
// sentence names the file, when it is not a regular file (a FIFO there never blocks), is
// larger than maxConfigBytes or cannot be read.
std::optional<Bytes> readConfig(const std::string& path);
State status(const Target& target, const std::string& exe);
// Writes the entry (replacing one that is there); creates the file and its folders.
void add(const Target& target, const std::string& exe);
// Takes the entry out; nothing when the file or the entry is missing.
void remove(const Target& target);
// Replaces `path` with `bytes` unless they equal `was` and the file exists: links resolved,
// the file's permission bits kept (0600 for a new file), "<path>.bak-before-ostrel" made once
// beside the link, never wider than the original, then a temporary file and a rename.
void write(const std::string& path, ByteView bytes, const std::optional<Bytes>& was);

// The running executable (/proc/self/exe), else `installedExecutable`.
std::string runningExecutable();

} // namespace ostrel::core::McpConnect
