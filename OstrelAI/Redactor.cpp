#include "OstrelAI/Redactor.h"

#include "OstrelPlatform/Regex.h"

#include <cstdio>
#include <cstdlib>

namespace ostrel::ai::Redactor {

namespace {

using platform::Regex;

struct Rule {
    Regex pattern;
    std::string replacement;
};

// Generous: every rule is linear in the text, so only a text of many megabytes comes near it.
constexpr auto TimeLimit = std::chrono::seconds(60);

// Vendor prefixes are those each vendor publishes for the token kinds named. "X{n}X*" is
// written for "X{n,}": the same language, but ICU runs an open loop over a set without a
// backtrack frame per character, so a long token-like run neither overflows the matcher's
// stack nor slows it down.
struct RuleText {
    const char* pattern;
    Regex::Option options;
    const char* replacement;
};
const RuleText RuleTexts[] = {
    // A PEM private-key block, or everything from its begin marker when no end marker follows.
    {"-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|\\z)",
     Regex::Option::DotAll, "[private key removed]"},
    // OpenAI-style, Anthropic ("ant-"), OpenAI project ("proj-") and OpenRouter ("or-") keys.
    {"\\bsk-(?:ant-|proj-|or-)?[A-Za-z0-9_-]{16}[A-Za-z0-9_-]*", Regex::Option::None,
     "[key removed]"},
    // AWS long-term access key ids.
    {"\\bAKIA[A-Z0-9]{16}\\b", Regex::Option::None, "[key removed]"},
    // GitHub classic and fine-grained personal access, OAuth, server- and user-to-server tokens.
    {"\\b(?:ghp|gho|ghs|ghu|github_pat)_[A-Za-z0-9_]{20}[A-Za-z0-9_]*", Regex::Option::None,
     "[token removed]"},
    // Slack tokens.
    {"\\bxox[abprs]-[A-Za-z0-9-]{10}[A-Za-z0-9-]*", Regex::Option::None, "[token removed]"},
    // Google API keys.
    {"\\bAIza[A-Za-z0-9_-]{35}\\b", Regex::Option::None, "[key removed]"},
    // JSON Web Tokens: "eyJ" is the base64url start of {" . Only the first "eyJ" of a run of
    // token characters is tried (the head is atomic): a later one in the same run could only
    // match if the first did, and trying each one would make a long run cost quadratic time.
    // The head is put back by the template.
    {"(?<![A-Za-z0-9_-])(?>([A-Za-z0-9_-]*?)\\beyJ)[A-Za-z0-9_-]{8}[A-Za-z0-9_-]*\\."
     "[A-Za-z0-9_-]{8}[A-Za-z0-9_-]*\\.[A-Za-z0-9_-]{8}[A-Za-z0-9_-]*",
     Regex::Option::None, "$1[token removed]"},
    // Resend keys, GitLab personal access tokens, Hugging Face tokens, npm tokens.
    {"\\b(?:re_[A-Za-z0-9]{16}[A-Za-z0-9]*|glpat-[A-Za-z0-9_-]{16}[A-Za-z0-9_-]*"
     "|hf_[A-Za-z0-9]{20}[A-Za-z0-9]*|npm_[A-Za-z0-9]{20}[A-Za-z0-9]*)",
     Regex::Option::None, "[token removed]"},
    {"(Bearer\\s+)[A-Za-z0-9._\\-]{12}[A-Za-z0-9._\\-]*", Regex::Option::CaseInsensitive,
     "$1[removed]"},
    {"((?:password|passwd|pwd|secret|token|api[_-]?key|access[_-]?key|client[_-]?secret|"
     "private[_-]?key|authorization)[\"']?\\s*[:=]\\s*[\"']?)(?!\\[|Bearer\\b)"
     "([^\\s\"',;]{4}[^\\s\"',;]*)",
     Regex::Option::CaseInsensitive, "$1[removed]"},
    {"(://[^/\\s:@]+:)[^@\\s/]+@", Regex::Option::None, "$1[removed]@"},
};

const std::vector<Rule>& rules()
{
    // Built once; a fixed pattern that fails to compile is a programming error.
    static const std::vector<Rule> table = [] {
        std::vector<Rule> built;
        try {
            for (const auto& text : RuleTexts)
                built.push_back({Regex(text.pattern, text.options, TimeLimit), text.replacement});
        } catch (const platform::RegexError& error) {
            std::fprintf(stderr, "ostrel: a redaction rule does not compile: %s\n", error.what());
            std::abort();
        }
        return built;
    }();
    return table;
}

std::string replaceLiteral(std::string text, std::string_view literal)
{
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find(literal, from)) != std::string::npos; from = at + literal.size()) {
        out.append(text, from, at - from);
        out.append(RemovedMarker);
    }
    if (from == 0)
        return text;
    out.append(text, from, std::string::npos);
    return out;
}

} // namespace

std::string redact(std::string_view text)
{
    std::string result(text);
    if (result.empty())
        return result;
    for (const auto& rule : rules()) {
        try {
            result = rule.pattern.replaceAll(result, rule.replacement);
        } catch (const platform::RegexError&) {
            // Only a text far beyond any caller's cut reaches the limit; none of it may leak.
            return "[text removed]";
        }
    }
    return result;
}

std::string redact(std::string_view text, std::span<const std::string> alsoRemove)
{
    std::string result(text);
    for (const auto& literal : alsoRemove) {
        if (!literal.empty())
            result = replaceLiteral(std::move(result), literal);
    }
    if (result.empty())
        return result;
    return redact(result);
}

} // namespace ostrel::ai::Redactor
