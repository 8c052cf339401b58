// The JSON editor works on byte offsets into the person's file. The shared reader decides
// whether the file is valid; a light scanner then finds where the root's members and the
// servers object's members start and end, and exactly one range is replaced (or one position
// receives an insertion). Inserted text takes the file's own style: its indentation unit, its
// line ends, and one-line or multi-line layout.

#include "OstrelAppCore/Control/McpConnectEdits.h"

#include "OstrelData/JSONString.h"
#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/Text.h"


namespace ostrel::core::McpConnect::detail {

namespace {

struct Member {
    size_t keyStart = 0;
    std::string key;
    size_t valueStart = 0;
    size_t valueEnd = 0;
};

struct Object {
    size_t open = 0;
    size_t close = 0;
    std::vector<Member> members;
};

bool isSpace(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipSpace(ByteView b, size_t p)
{
    while (p < b.size() && isSpace(b[p]))
        ++p;
    return p;
}

// One past the end of the value that begins at `p`.
std::optional<size_t> skip(ByteView b, size_t p)
{
    if (p >= b.size())
        return std::nullopt;
    const uint8_t first = b[p];
    if (first == '"') {
        for (size_t i = p + 1; i < b.size();) {
            if (b[i] == '\\')
                i += 2;
            else if (b[i] == '"')
                return i + 1;
            else
                ++i;
        }
        return std::nullopt;
    }
    if (first == '[' || first == '{') {
        int depth = 0;
        for (size_t i = p; i < b.size();) {
            const uint8_t c = b[i];
            if (c == '"') {
                const auto end = skip(b, i);
                if (!end)
                    return std::nullopt;
                i = *end;
                continue;
            }
            if (c == '[' || c == '{')
                ++depth;
            else if ((c == ']' || c == '}') && --depth == 0)
                return i + 1;
            ++i;
        }
        return std::nullopt;
    }
    size_t i = p;
    while (i < b.size() && !isSpace(b[i]) && b[i] != ',' && b[i] != ']' && b[i] != '}')
        ++i;
    return i;
}

std::optional<Object> object(ByteView b, size_t p)
{
    if (p >= b.size() || b[p] != '{')
        return std::nullopt;
    Object result;
    result.open = p;
    size_t i = p + 1;
    for (;;) {
        i = skipSpace(b, i);
        if (i >= b.size())
            return std::nullopt;
        if (b[i] == '}') {
            result.close = i;
            return result;
        }
        if (b[i] != '"')
            return std::nullopt;
        Member member;
        member.keyStart = i;
        const auto keyEnd = skip(b, i);
        if (!keyEnd)
            return std::nullopt;
        try {
            const auto key = data::JSONValue::parse(b.subspan(i, *keyEnd - i));
            if (key.kind() != data::JSONValue::Kind::String)
                return std::nullopt;
            member.key = *key.stringValue();
        } catch (const data::JSONValue::ParseError&) {
            return std::nullopt;
        }
        i = skipSpace(b, *keyEnd);
        if (i >= b.size() || b[i] != ':')
            return std::nullopt;
        i = skipSpace(b, i + 1);
        member.valueStart = i;
        const auto valueEnd = skip(b, i);
        if (!valueEnd)
            return std::nullopt;
        member.valueEnd = *valueEnd;
        result.members.push_back(std::move(member));
        i = skipSpace(b, *valueEnd);
        if (i < b.size() && b[i] == ',')
            ++i;
    }
}

bool hasBom(ByteView b)
{
    return b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF;
}

struct View {
    std::optional<Object> root;   // none: empty or white space only
};

// Nothing when the file is not a JSON object the scanner can follow.
std::optional<View> view(ByteView b)
{
    const size_t start = skipSpace(b, hasBom(b) ? 3 : 0);
    if (start == b.size())
        return View{};
    try {
        // Validity is the shared reader's rule; none of the root's members need building.
        const auto parsed = data::JSONValue::parse(b, [](std::string_view) { return false; });
        if (parsed.kind() != data::JSONValue::Kind::Object)
            return std::nullopt;
    } catch (const data::JSONValue::ParseError&) {
        return std::nullopt;
    }
    auto root = object(b, start);
    if (!root)
        return std::nullopt;
    return View{std::move(root)};
}

// The white space right before the key, when it holds a line break.
std::optional<std::string> lead(ByteView b, const Member& member)
{
    size_t start = member.keyStart;
    while (start > 0 && isSpace(b[start - 1]))
        --start;
    const std::string run(reinterpret_cast<const char*>(b.data()) + start, member.keyStart - start);
    if (run.find('\n') == std::string::npos)
        return std::nullopt;
    return run;
}

std::string indent(const std::string& lead)
{
    return lead.substr(lead.rfind('\n') + 1);
}

std::string quoted(std::string_view text)
{
    return data::quotedJSON(text);
}

struct Style {
    std::string unit;
    std::string eol;
    bool multiLine = true;
};

struct Place {
    std::string indent;
};

class Renderer {
public:
    Renderer(std::string_view exe, Style style) : m_exe(exe), m_style(std::move(style)) {}

    const Style& style() const { return m_style; }

    std::string entry(const std::optional<Place>& place) const
    {
        const std::string c = "\"command\": " + quoted(m_exe);
        const std::string a = "\"args\": [" + quoted("--mcp") + "]";
        if (!place)
            return "{" + c + ", " + a + "}";
        const auto& [in] = *place;
        const auto& [unit, eol, multi] = m_style;
        return "{" + eol + in + unit + c + "," + eol + in + unit + a + eol + in + "}";
    }

    std::string servers(const std::optional<std::string>& in) const
    {
        const std::string k = quoted("ostrel") + ": ";
        if (!in)
            return "{" + k + entry(std::nullopt) + "}";
        const auto& [unit, eol, multi] = m_style;
        return "{" + eol + *in + unit + k + entry(Place{*in + unit}) + eol + *in + "}";
    }

private:
    std::string_view m_exe;
    Style m_style;
};

Style styleOf(ByteView b, const Object& root)
{
    Style style;
    style.unit = "  ";
    const auto first = root.members.empty() ? std::nullopt : lead(b, root.members.front());
    if (first && !indent(*first).empty())
        style.unit = indent(*first);
    bool cr = false;
    for (const uint8_t c : b)
        if (c == '\r') {
            cr = true;
            break;
        }
    style.eol = cr ? "\r\n" : "\n";
    style.multiLine = root.members.empty() || first.has_value();
    return style;
}

Bytes replaced(ByteView b, size_t from, size_t to, std::string_view with)
{
    Bytes out;
    out.reserve(b.size() - (to - from) + with.size());
    out.insert(out.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(from));
    out.insert(out.end(), with.begin(), with.end());
    out.insert(out.end(), b.begin() + static_cast<ptrdiff_t>(to), b.end());
    return out;
}

const Member* lastWithKey(const Object& object, std::string_view key)
{
    for (auto it = object.members.rbegin(); it != object.members.rend(); ++it)
        if (it->key == key)
            return &*it;
    return nullptr;
}

Bytes freshFile(ByteView b, std::string_view exe)
{
    std::string text = hasBom(b) ? "\xEF\xBB\xBF" : "";
    text += "{\n"
            "  \"mcpServers\": {\n"
            "    \"ostrel\": {\n"
            "      \"command\": " + quoted(exe) + ",\n"
            "      \"args\": [\"--mcp\"]\n"
            "    }\n"
            "  }\n"
            "}\n";
    return toBytes(text);
}

// Our server inside an existing servers member `m`.
Bytes addIntoServers(ByteView b, const Member& m, const Renderer& render)
{
    const auto mLead = lead(b, m);
    const std::optional<std::string> mi = mLead ? std::optional(indent(*mLead)) : std::nullopt;
    const auto servers = object(b, m.valueStart);
    if (!servers)
        return replaced(b, m.valueStart, m.valueEnd, render.servers(mi));
    if (const Member* g = lastWithKey(*servers, "ostrel")) {
        const auto gLead = lead(b, *g);
        return replaced(b, g->valueStart, g->valueEnd,
                        render.entry(gLead ? std::optional(Place{indent(*gLead)}) : std::nullopt));
    }
    const std::string k = quoted("ostrel") + ": ";
    if (!servers->members.empty()) {
        const Member& last = servers->members.back();
        std::string insert;
        if (const auto lastLead = lead(b, last))
            insert = "," + *lastLead + k + render.entry(Place{indent(*lastLead)});
        else
            insert = ", " + k + render.entry(std::nullopt);
        return replaced(b, last.valueEnd, last.valueEnd, insert);
    }
    const std::string in = mi.value_or("");
    const auto& [unit, eol, multi] = render.style();
    const std::string inner = multi ? eol + in + unit + k + render.entry(Place{in + unit}) + eol + in
                                    : k + render.entry(std::nullopt);
    return replaced(b, servers->open + 1, servers->close, inner);
}

// The file without the last member named exactly "ostrel" in its servers object.
std::optional<Bytes> removingLast(ByteView b)
{
    const auto v = view(b);
    if (!v)
        return std::nullopt;
    const Bytes same(b.begin(), b.end());
    if (!v->root)
        return same;
    const Member* m = lastWithKey(*v->root, "mcpServers");
    const auto servers = m ? object(b, m->valueStart) : std::nullopt;
    if (!servers)
        return same;
    const auto& members = servers->members;
    size_t n = members.size();
    while (n > 0 && members[n - 1].key != "ostrel")
        --n;
    if (n == 0)
        return same;
    if (n >= 2)
        return replaced(b, members[n - 2].valueEnd, members[n - 1].valueEnd, "");
    if (members.size() == 1)
        return replaced(b, servers->open + 1, servers->close, "");
    return replaced(b, members[0].keyStart, members[1].keyStart, "");
}

} // namespace

std::string jsonQuoted(std::string_view text)
{
    return quoted(text);
}

std::optional<Bytes> jsonAdding(ByteView b, std::string_view exe)
{
    const auto v = view(b);
    if (!v)
        return std::nullopt;
    if (!v->root)
        return freshFile(b, exe);
    const Object& root = *v->root;
    const Renderer render(exe, styleOf(b, root));
    if (const Member* m = lastWithKey(root, "mcpServers"))
        return addIntoServers(b, *m, render);
    const std::string k = quoted("mcpServers") + ": ";
    if (!root.members.empty()) {
        const Member& last = root.members.back();
        std::string insert;
        if (const auto lastLead = lead(b, last))
            insert = "," + *lastLead + k + render.servers(indent(*lastLead));
        else
            insert = ", " + k + "{" + quoted("ostrel") + ": " + render.entry(std::nullopt) + "}";
        return replaced(b, last.valueEnd, last.valueEnd, insert);
    }
    const auto& [unit, eol, multi] = render.style();
    return replaced(b, root.open + 1, root.close, eol + unit + k + render.servers(unit) + eol);
}

std::optional<Bytes> jsonRemoving(ByteView b)
{
    // A repeated key: the tools read its last value, so an earlier one would take its place.
    auto out = removingLast(b);
    while (out) {
        auto next = removingLast(*out);
        if (!next || *next == *out)
            break;
        out = std::move(next);
    }
    return out;
}

std::optional<std::string> jsonCommand(ByteView b)
{
    try {
        // Only the servers member is built, so a large file costs little memory.
        const auto parsed = data::JSONValue::parse(
            b, [](std::string_view key) { return platform::Text::equalsCaseInsensitive(key, "mcpServers"); });
        const auto* root = parsed.objectValue();
        const auto* servers = root ? root->find("mcpServers") : nullptr;
        const auto* serversObject = servers ? servers->objectValue() : nullptr;
        const auto* ours = serversObject ? serversObject->find("ostrel") : nullptr;
        const auto* oursObject = ours ? ours->objectValue() : nullptr;
        const auto* command = oursObject ? oursObject->find("command") : nullptr;
        if (!command || command->kind() != data::JSONValue::Kind::String)
            return std::nullopt;
        return command->stringValue();
    } catch (const data::JSONValue::ParseError&) {
        return std::nullopt;
    }
}

} // namespace ostrel::core::McpConnect::detail
