#include "OstrelComplete/Snippets/Snippet.h"

#include <algorithm>

namespace ostrel::complete {

namespace {

bool isValidName(TextView name)
{
    if (name.empty() || !(name[0] == u'_' || Chars::isLetter(name[0])))
        return false;
    return std::all_of(name.begin(), name.end(), [](char16_t u) {
        if (u == u'-' || u == u'.' || u == u'_')
            return true;
        return !Chars::isSurrogate(u) && Chars::isLetterOrDigit(u);
    });
}

bool namesMatch(TextView a, TextView b)
{
    return a == b || (a.size() == b.size() && Ordinal::compareIgnoringCase(a, b) == 0);
}

bool isWordSeparator(char16_t u) { return u == u' ' || u == u'-' || u == u'_' || u == u'.' || u == u'/'; }

} // namespace

Snippet::Snippet(Text name, Text templateText, std::optional<Text> description)
    : name(std::move(name)), templateText(std::move(templateText)), description(std::move(description)),
      m_parts(parseParts(this->templateText)), m_variables(variablesOf(m_parts))
{
}

std::vector<Snippet::Part> Snippet::parseParts(TextView t)
{
    std::vector<Part> parts;
    Text literal;
    auto flush = [&] {
        if (!literal.empty())
            parts.push_back({std::move(literal), std::nullopt, std::nullopt});
        literal.clear();
    };
    size_t i = 0;
    while (i < t.size()) {
        if (t[i] == u'{' && i + 1 < t.size() && t[i + 1] == u'{') {
            const size_t close = t.find(u"}}", i + 2);
            if (close != TextView::npos) {
                const TextView inner = t.substr(i + 2, close - i - 2);
                const size_t colon = inner.find(u':');
                const Text name = trimmed(colon == TextView::npos ? inner : inner.substr(0, colon));
                if (isValidName(name)) {
                    flush();
                    parts.push_back({std::nullopt, name,
                                     colon == TextView::npos ? std::nullopt : std::optional<Text>(inner.substr(colon + 1))});
                    i = close + 2;
                    continue;
                }
            }
            literal.push_back(u'{');
            ++i;
            continue;
        }
        if (t[i] == u'\\' && i + 2 < t.size() && t[i + 1] == u'{' && t[i + 2] == u'{') {
            literal += u"{{";
            i += 3;
            continue;
        }
        literal.push_back(t[i]);
        ++i;
    }
    flush();
    return parts;
}

std::vector<SnippetVariable> Snippet::variablesOf(const std::vector<Part>& parts)
{
    std::vector<SnippetVariable> variables;
    for (const auto& part : parts) {
        if (!part.variable)
            continue;
        auto existing = std::find_if(variables.begin(), variables.end(),
                                     [&](const SnippetVariable& v) { return v.name == *part.variable; });
        if (existing == variables.end())
            variables.push_back({*part.variable, part.defaultValue});
        else if (!existing->defaultValue && part.defaultValue)
            existing->defaultValue = part.defaultValue;
    }
    return variables;
}

std::vector<SnippetVariable> Snippet::parseVariables(TextView templateText)
{
    return variablesOf(parseParts(templateText));
}

SnippetRenderResult Snippet::render(const std::map<Text, Text>* values) const
{
    SnippetRenderResult result;
    for (const auto& part : m_parts) {
        if (part.text) {
            result.text += *part.text;
            continue;
        }
        const Text& name = *part.variable;
        if (values) {
            if (const auto found = values->find(name); found != values->end()) {
                result.text += found->second;
                continue;
            }
        }
        if (part.defaultValue) {
            result.text += *part.defaultValue;
            continue;
        }
        const auto variable = std::find_if(m_variables.begin(), m_variables.end(),
                                           [&](const SnippetVariable& v) { return v.name == name; });
        if (variable != m_variables.end() && variable->defaultValue) {
            result.text += *variable->defaultValue;
            continue;
        }
        result.text += u"{{" + name + u"}}";
        if (std::find(result.missing.begin(), result.missing.end(), name) == result.missing.end())
            result.missing.push_back(name);
    }
    return result;
}

std::vector<SnippetPtr> SnippetLibrary::all() const
{
    std::lock_guard lock(m_gate);
    return m_snippets;
}

void SnippetLibrary::add(SnippetPtr snippet)
{
    std::lock_guard lock(m_gate);
    std::erase_if(m_snippets, [&](const SnippetPtr& s) { return namesMatch(s->name, snippet->name); });
    m_snippets.push_back(std::move(snippet));
}

bool SnippetLibrary::remove(const Text& name)
{
    std::lock_guard lock(m_gate);
    return std::erase_if(m_snippets, [&](const SnippetPtr& s) { return namesMatch(s->name, name); }) > 0;
}

SnippetPtr SnippetLibrary::find(const Text& name) const
{
    std::lock_guard lock(m_gate);
    for (const auto& snippet : m_snippets)
        if (namesMatch(snippet->name, name))
            return snippet;
    return nullptr;
}

int SnippetLibrary::rank(const Snippet& snippet, const Text& query)
{
    if (startsIgnoringCase(snippet.name, query))
        return 3;
    const TextView name = snippet.name;
    for (size_t i = 0; i < name.size();) {
        while (i < name.size() && isWordSeparator(name[i]))
            ++i;
        size_t end = i;
        while (end < name.size() && !isWordSeparator(name[end]))
            ++end;
        if (end > i && startsIgnoringCase(name.substr(i, end - i), query))
            return 2;
        i = end;
    }
    return startsIgnoringCase(snippet.templateText, query) ? 1 : 0;
}

std::vector<SnippetPtr> SnippetLibrary::suggest(const std::optional<Text>& typed, int64_t max) const
{
    const Text query = trimmed(typed.value_or(Text()));
    const std::vector<SnippetPtr> snippets = all();
    const auto limit = static_cast<size_t>(std::max<int64_t>(max, 0));
    auto byName = [](const SnippetPtr& a, const SnippetPtr& b) {
        return Ordinal::compareIgnoringCase(a->name, b->name) < 0;
    };
    std::vector<std::pair<int, SnippetPtr>> ranked;
    for (const auto& snippet : snippets) {
        const int r = query.empty() ? 1 : rank(*snippet, query);
        if (r > 0)
            ranked.emplace_back(r, snippet);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : byName(a.second, b.second);
    });
    std::vector<SnippetPtr> out;
    for (size_t i = 0; i < ranked.size() && i < limit; ++i)
        out.push_back(ranked[i].second);
    return out;
}

} // namespace ostrel::complete
