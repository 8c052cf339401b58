// A redraw of the audit page's engine work over generated logs of 10,000, 100,000 and 1,000,000
// entries: the search (the static apply), the five picker lists and the summary with its
// paragraph, for a structured query, a words search, a phrase and a regular expression. In the
// same run `rg -i` searches the same haystacks written one per line (the text searches) and jq
// selects from the same entries as JSON lines (the structured query). The redraw does more than
// either reference: it also builds the pickers and the summary.

#include "OstrelAppCore/Audit/AuditFilter.h"
#include "OstrelPlatform/Files.h"

#include "Summary.h"
#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace ostrel;
using namespace ostrel::core;
using Clock = std::chrono::steady_clock;

namespace {

const data::Timestamp Now = data::Timestamp::fromCivil(2026, 11, 16, 12, 0, 0, 0);

std::vector<data::AuditEntry> generated(size_t count)
{
    std::mt19937 random(7);
    const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    static const char* Commands[] = {"deploy --env prod", "rm -rf /tmp/build", "git pull", "systemctl restart nginx",
                                     "tail -n 100 /var/log/syslog", "df -h", "deploy --env staging", "ls -la"};
    static const char* Files[] = {"read", "write", "delete", "upload", "download", "mkdir", "rename"};
    static const char* Protocols[] = {"ssh", "ssh", "ssh", "telnet", "serial", "local"};
    std::vector<data::AuditEntry> log;
    log.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        data::AuditEntry e;
        e.seq = static_cast<int64_t>(i + 1);
        e.at = data::Timestamp(Now.utcTicks() - static_cast<int64_t>(count - i) * 30 * data::Timestamp::ticksPerSecond, 0);
        e.device = i % 7 == 0 ? "laptop" : "build-" + std::to_string(pick(10));
        const std::string client = (pick(4) == 0 ? "db" : "web") + std::to_string(pick(200));
        const char* protocol = Protocols[pick(6)];
        switch (pick(6)) {
        case 0:
            e.kind = "session";
            e.event = pick(5) == 0 ? "session.fail" : "session.connect";
            e.target = client;
            e.detail = data::JSONValue::obj({{"protocol", data::JSONValue(protocol)}});
            break;
        case 1:
        case 2:
            e.kind = "ai";
            e.event = "mcp.run";
            e.target = client;
            e.detail = data::JSONValue::obj({{"command", data::JSONValue(Commands[pick(8)])},
                                             {"protocol", data::JSONValue(protocol)},
                                             {"exit", data::JSONValue(static_cast<int64_t>(pick(3)))}});
            break;
        case 3:
            e.kind = "ai";
            e.event = "mcp.files";
            e.target = client;
            e.detail = data::JSONValue::obj({{"did", data::JSONValue(Files[pick(7)])},
                                             {"path", data::JSONValue("/srv/app/file" + std::to_string(pick(1000)))},
                                             {"protocol", data::JSONValue("ssh")}});
            break;
        case 4:
            e.kind = "files";
            e.event = "files.upload";
            e.target = "This computer \u2192 " + client;
            e.detail = data::JSONValue::obj({{"files", data::JSONValue(static_cast<int64_t>(pick(20)))},
                                             {"to", data::JSONValue("/srv/app")}});
            break;
        default:
            e.kind = "ai";
            e.event = "assistant.tool";
            e.detail = data::JSONValue::obj({{"tool", data::JSONValue("run_command")}, {"client", data::JSONValue(client)}});
            break;
        }
        log.push_back(std::move(e));
    }
    return log;
}

struct Redraw {
    size_t matches = 0;
    size_t pickerValues = 0;
    size_t summaryBytes = 0;
    double search = 0, pickers = 0, summary = 0;   // seconds of each part
};

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Redraw redraw(const std::vector<data::AuditEntry>& log, const AuditQuery& query, const platform::TimeZone& zone)
{
    Redraw out;
    auto start = Clock::now();
    const AuditView view = AuditFilter::apply(log, query, Now, zone);
    out.search = since(start);
    out.matches = view.matches.size();
    start = Clock::now();
    out.pickerValues = AuditFilter::clients(log).size() + AuditFilter::tools(log).size() + AuditFilter::devices(log).size() +
                       AuditFilter::events(log).size() + AuditFilter::kinds(log).size();
    out.pickers = since(start);
    start = Clock::now();
    out.summaryBytes = AuditFilter::summaryText(AuditFilter::summarise(view.matches, zone), zone).size();
    out.summary = since(start);
    return out;
}

template <class Run> double bestSeconds(int rounds, Run run)
{
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

} // namespace

// An optional argument caps the log sizes (for a quick look at the smaller ones).
int main(int argc, char** argv)
{
    const size_t largest = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    const platform::TimeZone zone = platform::TimeZone::utc();
    struct Search {
        const char* name;
        AuditQuery query;
        std::string reference;   // a shell pipeline over {h} (haystacks) or {j} (JSON lines)
        const char* referenceName;
    };
    AuditQuery structured;
    structured.client = "web17";
    structured.event = "mcp";
    AuditQuery words;
    words.text = "deploy web17";
    AuditQuery phrase;
    phrase.text = "rm -rf /tmp";
    phrase.textMode = AuditTextMode::Phrase;
    AuditQuery regex;
    regex.text = "web1[0-9]\\b.*deploy";
    regex.textMode = AuditTextMode::Regex;
    const Search searches[] = {
        {"structured query", structured,
         "jq -c 'select((.event | startswith(\"mcp.\")) and ((.target // \"\") | ascii_downcase | contains(\"web17\")))' {j} | wc -l",
         "jq"},
        {"words", words, "rg -i -F deploy {h} | rg -i -F -c web17", "rg -i"},
        {"phrase", phrase, "rg -i -F -c 'rm -rf /tmp' {h}", "rg -i"},
        {"regular expression", regex, "rg -i -c 'web1[0-9]\\b.*deploy' {h}", "rg -i"},
    };

    testsupport::TempDir folder("ostrel-bench-audit");
    for (const size_t size : {size_t(10'000), size_t(100'000), size_t(1'000'000)}) {
        if (size > largest)
            break;
        const std::vector<data::AuditEntry> log = generated(size);
        std::string haystacks, lines;
        for (const auto& entry : log) {
            haystacks += AuditFilter::haystack(entry) + "\n";
            lines += entry.json().text() + "\n";
        }
        const std::string h = (folder / ("haystacks-" + std::to_string(size))).string();
        const std::string j = (folder / ("entries-" + std::to_string(size) + ".jsonl")).string();
        platform::Files::writeAtomic(h, std::string_view(haystacks));
        platform::Files::writeAtomic(j, std::string_view(lines));
        const int rounds = size >= 1'000'000 ? 3 : size >= 100'000 ? 5 : 20;
        for (const auto& search : searches) {
            Redraw result;
            const double ours = bestSeconds(rounds, [&] { result = redraw(log, search.query, zone); });
            std::string command = search.reference;
            for (const auto& [mark, path] : {std::pair<std::string, std::string>{"{h}", h}, {"{j}", j}})
                for (size_t at = command.find(mark); at != std::string::npos; at = command.find(mark))
                    command.replace(at, mark.size(), testsupport::shellQuote(path));
            std::string answer;
            const double theirs = bestSeconds(std::min(rounds, 5), [&] { answer = testsupport::runCommand(command).output; });
            answer.erase(answer.find_last_not_of(" \n") + 1);
            std::printf("%9zu entries, %-18s redraw %8.2f ms (%zu matches, %zu picker values) | %s %8.2f ms (%s matches)\n",
                        size, search.name, ours * 1e3, result.matches, result.pickerValues, search.referenceName,
                        theirs * 1e3, answer.empty() ? "0" : answer.c_str());
            std::printf("          of which search %.2f ms, pickers %.2f ms, summary %.2f ms\n", result.search * 1e3,
                        result.pickers * 1e3, result.summary * 1e3);
            if (size == 10'000)
                std::printf("          one 60 Hz frame is 16.67 ms: %s\n", ours < 1.0 / 60 ? "inside" : "OVER");
            if (size == 100'000)
                std::printf("          100 ms target: %s\n", ours < 0.1 ? "inside" : "OVER");
            bench::summaryLine(std::string(search.name) + ", " + std::to_string(size) + " entries", search.referenceName,
                               theirs / ours);
        }
    }
    return 0;
}
