#include "OstrelAI/Redactor.h"

#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/Text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <unordered_set>
#include <cstdio>
#include <cstdlib>

namespace ostrel::ai::Redactor {

namespace {

using platform::Regex;

struct Rule {
    Regex pattern;
    std::u16string replacement;
    std::vector<std::u16string_view> needs;
    bool caseInsensitive;
};

// Generous: every rule is linear in the text, so only a text of many megabytes comes near it.
constexpr auto TimeLimit = std::chrono::seconds(60);

// Vendor prefixes are those each vendor publishes for the token kinds named. "X{n}X*" is
// written for "X{n,}": the same language, but ICU runs an open loop over a set without a
// backtrack frame per character, so a long token-like run neither overflows the matcher's
// stack nor slows it down.
// `needs`: texts of which a match must contain one (after case folding for case-insensitive
// rules); a text with none of them cannot match, so the rule's pass is skipped.
struct RuleText {
    const char* pattern;
    Regex::Option options;
    const char* replacement;
    std::vector<std::u16string_view> needs;
};
const RuleText RuleTexts[] = {
    // A PEM or PGP private-key block, or everything from its begin marker when no end marker
    // follows.
    {"-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----.*?(?:-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|\\z)",
     Regex::Option::DotAll, "[private key removed]", {u"-----BEGIN "}},
    // OpenAI-style, Anthropic ("ant-"), OpenAI project ("proj-") and OpenRouter ("or-") keys.
    {"\\bsk-(?:ant-|proj-|or-)?[A-Za-z0-9_-]{16}[A-Za-z0-9_-]*", Regex::Option::None,
     "[key removed]", {u"sk-"}},
    // An AWS access key id (long-term "AKIA", temporary "ASIA") with the 40-character secret
    // key written after it, as credential lists and exports do.
    {"\\b(?:AKIA|ASIA)[A-Z0-9]{16}\\b([\\s,:;=\"']+)[A-Za-z0-9/+]{40}(?![A-Za-z0-9/+=])", Regex::Option::None,
     "[key removed]$1[key removed]", {u"AKIA", u"ASIA"}},
    {"\\b(?:AKIA|ASIA)[A-Z0-9]{16}\\b", Regex::Option::None, "[key removed]", {u"AKIA", u"ASIA"}},
    // GitHub classic and fine-grained personal access, OAuth, user-to-server, server-to-server
    // and refresh tokens.
    {"\\b(?:ghp|gho|ghs|ghu|ghr|github_pat)_[A-Za-z0-9_]{20}[A-Za-z0-9_]*", Regex::Option::None,
     "[token removed]", {u"gh"}},
    // Slack tokens.
    {"\\bxox[abprs]-[A-Za-z0-9-]{10}[A-Za-z0-9-]*", Regex::Option::None, "[token removed]",
     {u"xox"}},
    // Google API keys.
    {"\\bAIza[A-Za-z0-9_-]{35}\\b", Regex::Option::None, "[key removed]", {u"AIza"}},
    // JSON Web Tokens: "eyJ" is the base64url start of {" . Only the first "eyJ" of a run of
    // token characters is tried (the head is atomic): a later one in the same run could only
    // match if the first did, and trying each one would make a long run cost quadratic time.
    // The head is put back by the template.
    {"(?<![A-Za-z0-9_-])(?>([A-Za-z0-9_-]*?)\\beyJ)[A-Za-z0-9_-]{8}[A-Za-z0-9_-]*\\."
     "[A-Za-z0-9_-]{8}[A-Za-z0-9_-]*\\.[A-Za-z0-9_-]{8}[A-Za-z0-9_-]*",
     Regex::Option::None, "$1[token removed]", {u"eyJ"}},
    // Resend keys, GitLab personal access tokens, Hugging Face tokens, npm tokens.
    {"\\b(?:re_[A-Za-z0-9]{16}[A-Za-z0-9]*|glpat-[A-Za-z0-9_-]{16}[A-Za-z0-9_-]*"
     "|hf_[A-Za-z0-9]{20}[A-Za-z0-9]*|npm_[A-Za-z0-9]{20}[A-Za-z0-9]*)",
     Regex::Option::None, "[token removed]", {u"re_", u"glpat-", u"hf_", u"npm_"}},
    {"(Bearer[ \\t]+)[A-Za-z0-9._\\-]{12}[A-Za-z0-9._\\-]*", Regex::Option::CaseInsensitive,
     "$1[removed]", {u"bearer"}},
    // A secret-looking name and its value. An authorization scheme word ("Basic", "Digest",
    // ...) belongs to the name: the credential is what follows it. Neither reaches past the
    // end of the line: a name without a value must not take the next line's first word,
    // which another rule may need to see. A sudoers rule's "NOPASSWD:" tag is followed by the
    // command it allows, not a password.
    {"((?:password|(?<!no)passwd|pwd|secret[_-]?key|secret|token|api[_-]?key|access[_-]?key|client[_-]?secret|"
     "private[_-]?key|authorization)[\"']?[ \\t]*[:=][ \\t]*[\"']?(?:(?:Basic|Bearer|Digest|Token)[ \\t]+)?+)(?!\\[)"
     "([^\\s\"',;]{4}[^\\s\"',;]*)",
     Regex::Option::CaseInsensitive, "$1[removed]",
     {u"pass", u"pwd", u"secret", u"token", u"key", u"authorization"}},
    // Passwords given on a command line: "--password X" (the "=" form is the rule above), a
    // MySQL-style client's "-pX", and sshpass's "-p X"; on one line, as above.
    {"(--pass(?:word|wd)?[ \\t]+)(?!\\[)(\\S+)", Regex::Option::None, "$1[removed]", {u"--pass"}},
    {"(\\b(?:mysql|mysqldump|mysqladmin|mysqlimport|mysqlshow|mysqlcheck|mariadb|mariadb-dump)\\b"
     "[^\\n|;&]{0,512}?[ \\t]-p)(?!\\[)(\\S+)",
     Regex::Option::None, "$1[removed]", {u"mysql", u"mariadb"}},
    {"(\\bsshpass[ \\t]+(?:-[^p\\s]\\S*[ \\t]+)*-p[ \\t]*)(?!\\[)(\\S+)", Regex::Option::None, "$1[removed]",
     {u"sshpass"}},
    // A URL's user and password: everything between "://" and the last "@" before the host,
    // for any scheme, an empty user or a password holding "/" or "@" included.
    // The parts are bounded so that a long run of "://" costs linear time.
    {"(://)[^\\s/@:]{0,256}:(?:[^\\s@]{0,256}+@){1,16}", Regex::Option::None, "$1[removed]@", {u"://"}},
};

const std::vector<Rule>& rules()
{
    // Built once; a fixed pattern that fails to compile is a programming error.
    static const std::vector<Rule> table = [] {
        std::vector<Rule> built;
        try {
            for (const auto& text : RuleTexts)
                built.push_back({Regex(text.pattern, text.options, TimeLimit),
                                 platform::Text::toUtf16(text.replacement), text.needs,
                                 text.options == Regex::Option::CaseInsensitive});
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

// Full case folding is what ICU's case-insensitive matching compares, so a folded text that
// lacks every folded need cannot match either.
std::u16string folded(const std::u16string& text)
{
    std::u16string out(text.size() + 16, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strFoldCase(out.data(), static_cast<int32_t>(out.size()), text.data(),
                                   static_cast<int32_t>(text.size()), U_FOLD_CASE_DEFAULT, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        length = u_strFoldCase(out.data(), length, text.data(), static_cast<int32_t>(text.size()),
                               U_FOLD_CASE_DEFAULT, &status);
    }
    if (U_FAILURE(status))
        return text;
    out.resize(static_cast<size_t>(length));
    return out;
}

bool mayMatch(const Rule& rule, const std::u16string& text)
{
    if (rule.needs.empty())
        return true;
    const std::u16string folding = rule.caseInsensitive ? folded(text) : std::u16string();
    const std::u16string& haystack = rule.caseInsensitive ? folding : text;
    return std::any_of(rule.needs.begin(), rule.needs.end(), [&](std::u16string_view need) {
        return haystack.find(need) != std::u16string::npos;
    });
}

} // namespace

std::string redact(std::string_view text)
{
    if (text.empty())
        return {};
    auto result = platform::Text::toUtf16(text);
    bool changed = false;
    for (const auto& rule : rules()) {
        if (!mayMatch(rule, result))
            continue;
        try {
            auto next = rule.pattern.replaceAll(result, rule.replacement);
            changed = changed || next != result;
            result = std::move(next);
        } catch (const platform::RegexError&) {
            // Only a text far beyond any caller's cut reaches the limit; none of it may leak.
            return "[text removed]";
        }
    }
    // Untouched text goes back byte for byte (invalid UTF-8 included).
    return changed ? platform::Text::toUtf8(result) : std::string(text);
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
    return maskPieces(redact(result), alsoRemove, RemovedMarker);
}

std::string maskPieces(std::string_view text, std::span<const std::string> secrets, std::string_view mask)
{
    std::unordered_set<std::string_view> pieces;
    for (const auto& secret : secrets) {
        const std::string_view all(secret);
        for (size_t start = 0; start < all.size();) {
            size_t end = all.find_first_of("\r\n", start);
            if (end == std::string_view::npos)
                end = all.size();
            const std::string_view line = all.substr(start, end - start);
            start = end + 1;
            if (line.starts_with("-----"))
                continue;
            for (size_t at = 0; at + PieceLength <= line.size(); ++at) {
                const std::string_view piece = line.substr(at, PieceLength);
                if (piece.find_first_not_of(piece.front()) != std::string_view::npos)
                    pieces.insert(piece);
            }
        }
    }
    if (pieces.empty() || text.size() < PieceLength)
        return std::string(text);
    // A covered run is widened to whole UTF-8 sequences, so the mask never splits one.
    const auto continuation = [&](size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
    std::vector<bool> covered(text.size(), false);
    bool any = false;
    for (size_t at = 0; at + PieceLength <= text.size(); ++at) {
        if (!pieces.contains(text.substr(at, PieceLength)))
            continue;
        size_t from = at;
        size_t to = at + PieceLength;
        while (from > 0 && continuation(from))
            --from;
        while (to < text.size() && continuation(to))
            ++to;
        std::fill(covered.begin() + static_cast<std::ptrdiff_t>(from), covered.begin() + static_cast<std::ptrdiff_t>(to), true);
        any = true;
    }
    if (!any)
        return std::string(text);
    std::string out;
    for (size_t at = 0; at < text.size();) {
        if (!covered[at]) {
            out += text[at++];
            continue;
        }
        while (at < text.size() && covered[at])
            ++at;
        out += mask;
    }
    return out;
}

} // namespace ostrel::ai::Redactor
