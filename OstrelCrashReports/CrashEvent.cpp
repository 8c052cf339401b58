#include "OstrelCrashReports/CrashEvent.h"

#include "OstrelData/JSONString.h"

#include <fmt/format.h>

namespace ostrel::crashreports {

namespace {

// A JSON writer for exactly this shape: members in a fixed order, strings by the one JSON string
// writer (an exception text may hold ill-formed UTF-8).
class Writer {
public:
    std::string text;

    void string(std::string_view value) { data::appendJSONString(text, value); }
    void key(std::string_view name)
    {
        comma();
        string(name);
        text += ':';
        m_afterKey = true;   // the value that follows needs no comma
    }
    void open(char bracket)
    {
        comma();
        text += bracket;
        m_first = true;
    }
    void close(char bracket)
    {
        text += bracket;
        m_first = false;
    }
    void value(std::string_view v) { comma(); string(v); }
    void raw(std::string_view v) { comma(); text += v; }
    void member(std::string_view name, std::string_view v) { key(name); value(v); }
    void map(std::string_view name, const std::map<std::string, std::string>& values)
    {
        key(name);
        open('{');
        for (const auto& [k, v] : values)
            member(k, v);
        close('}');
    }
    void list(std::string_view name, const std::vector<std::string>& values)
    {
        key(name);
        open('[');
        for (const auto& v : values)
            value(v);
        close(']');
    }

private:
    void comma()
    {
        if (m_afterKey) {
            m_afterKey = false;
            return;
        }
        if (!m_first)
            text += ',';
        m_first = false;
    }
    bool m_first = true;
    bool m_afterKey = false;
};

void writeStacktrace(Writer& w, std::string_view name, const Stacktrace& trace)
{
    w.key(name);
    w.open('{');
    w.key("frames");
    w.open('[');
    for (const auto& frame : trace.frames) {
        w.open('{');
        w.member("function", frame.function);
        if (!frame.filename.empty())
            w.member("filename", frame.filename);
        if (!frame.package.empty())
            w.member("package", frame.package);
        if (frame.instructionAddress)
            w.member("instruction_addr", *frame.instructionAddress);
        if (!frame.vars.empty())
            w.map("vars", frame.vars);
        if (frame.contextLine)
            w.member("context_line", *frame.contextLine);
        if (!frame.preContext.empty())
            w.list("pre_context", frame.preContext);
        if (!frame.postContext.empty())
            w.list("post_context", frame.postContext);
        w.close('}');
    }
    w.close(']');
    w.map("registers", trace.registers);
    w.close('}');
}

} // namespace

const char* toString(Level level)
{
    switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
    }
    return "error";
}

std::string Event::toJson() const
{
    Writer w;
    w.open('{');
    w.member("event_id", eventId);
    w.member("level", toString(level));
    w.key("timestamp");
    w.raw(fmt::format("{:.3f}", timestamp));
    w.member("platform", "native");
    w.member("release", release);
    w.member("environment", environment);
    if (message) {
        w.key("message");
        w.open('{');
        w.member("formatted", message->formatted);
        if (message->templateText)
            w.member("message", *message->templateText);
        if (!message->params.empty())
            w.list("params", message->params);
        w.close('}');
    }
    if (!exceptions.empty()) {
        w.key("exception");
        w.open('{');
        w.key("values");
        w.open('[');
        for (const auto& record : exceptions) {
            w.open('{');
            w.member("type", record.type);
            if (record.value)
                w.member("value", *record.value);
            if (record.stacktrace)
                writeStacktrace(w, "stacktrace", *record.stacktrace);
            w.close('}');
        }
        w.close(']');
        w.close('}');
    }
    if (!threads.empty()) {
        w.key("threads");
        w.open('{');
        w.key("values");
        w.open('[');
        for (const auto& thread : threads) {
            w.open('{');
            w.key("id");
            w.raw(std::to_string(thread.id));
            if (thread.name)
                w.member("name", *thread.name);
            w.key("crashed");
            w.raw(thread.crashed ? "true" : "false");
            if (thread.stacktrace)
                writeStacktrace(w, "stacktrace", *thread.stacktrace);
            w.close('}');
        }
        w.close(']');
        w.close('}');
    }
    if (stacktrace)
        writeStacktrace(w, "stacktrace", *stacktrace);
    if (!debugImages.empty()) {
        w.key("debug_meta");
        w.open('{');
        w.key("images");
        w.open('[');
        for (const auto& image : debugImages) {
            w.open('{');
            w.member("type", "elf");
            w.member("code_file", image.codeFile);
            w.member("image_addr", image.imageAddress);
            w.close('}');
        }
        w.close(']');
        w.close('}');
    }
    if (serverName)
        w.member("server_name", *serverName);
    if (transaction)
        w.member("transaction", *transaction);
    if (logger)
        w.member("logger", *logger);
    if (user) {
        w.key("user");
        w.open('{');
        w.member("id", user->id);
        w.member("ip_address", user->ipAddress);
        w.close('}');
    }
    if (request)
        w.map("request", *request);
    if (!extra.empty())
        w.map("extra", extra);
    if (!breadcrumbs.empty())
        w.list("breadcrumbs", breadcrumbs);
    if (contexts) {
        w.key("contexts");
        w.open('{');
        for (const auto& [name, values] : *contexts)
            w.map(name, values);
        w.close('}');
    }
    if (tags)
        w.map("tags", *tags);
    w.close('}');
    return std::move(w.text);
}

} // namespace ostrel::crashreports
