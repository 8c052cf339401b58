#pragma once
// One event for the crash-report service, as the report client builds, scrubs and sends it:
// severity, exception records with stack traces, threads, loaded images, contexts, tags and
// the anonymous user. toJson() writes the service's ingest form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::crashreports {

enum class Level { Debug, Info, Warning, Error, Fatal };

struct Frame {
    std::string function;
    std::string filename;
    std::string package;                        // the image the frame belongs to
    std::optional<std::string> instructionAddress;
    std::map<std::string, std::string> vars;
    std::optional<std::string> contextLine;
    std::vector<std::string> preContext;
    std::vector<std::string> postContext;
};

struct Stacktrace {
    std::vector<Frame> frames;                  // outermost call first
    std::map<std::string, std::string> registers;
};

struct ExceptionRecord {
    std::string type;
    std::optional<std::string> value;
    std::optional<Stacktrace> stacktrace;
};

struct ThreadRecord {
    int64_t id = 0;
    std::optional<std::string> name;
    std::optional<Stacktrace> stacktrace;
    bool crashed = false;
};

struct DebugImage {
    std::string codeFile;
    std::string imageAddress;
};

struct User {
    std::string id;
    std::string ipAddress;
};

struct Message {
    std::string formatted;
    std::optional<std::string> templateText;
    std::vector<std::string> params;
};

// Contexts: "device", "os", "app", "culture", ... each a flat map of texts.
using Contexts = std::map<std::string, std::map<std::string, std::string>>;

struct Event {
    std::string eventId;                        // 32 lower-case hexadecimal digits
    Level level = Level::Error;
    double timestamp = 0;                       // seconds since 1970
    std::string release;
    std::string environment;
    std::optional<Message> message;
    std::vector<ExceptionRecord> exceptions;
    std::vector<ThreadRecord> threads;
    std::optional<Stacktrace> stacktrace;
    std::vector<DebugImage> debugImages;
    std::optional<std::string> serverName;
    std::optional<std::string> transaction;
    std::optional<std::string> logger;
    std::optional<User> user;
    std::optional<std::map<std::string, std::string>> request;
    std::map<std::string, std::string> extra;
    std::vector<std::string> breadcrumbs;
    std::optional<Contexts> contexts;
    std::optional<std::map<std::string, std::string>> tags;

    std::string toJson() const;
};

const char* toString(Level level);

} // namespace ostrel::crashreports
