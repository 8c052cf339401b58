#include "EngineFixture.h"

#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace enginetest;

namespace {

struct Remote {
    ostrel::testsupport::TempDir local{"ostrel-remote-local"};
    ostrel::testsupport::TempDir web{"ostrel-remote-web"};
    std::shared_ptr<FolderHost> host = std::make_shared<FolderHost>();

    Remote()
    {
        std::filesystem::create_directory(web / "app");
        std::filesystem::create_directory(web / "my dir");
        std::filesystem::create_directory(web / "my dir" / "inner");
        std::ofstream(web / "log.txt") << "";
        host->root = local.path();
        host->remoteRoots = {{u"web", web.path()}, {u"s2", web.path()}};
        host->saved = {
            {u"web", u"Web", u"web.example", u"deploy", 22, {u"www"}},
            {u"web", u"Web", u"web.example", u"deploy", 22, {}},
            {u"db", u"Database", u"10.0.0.5", std::nullopt, 2222, {u"pg"}},
            {u"v6", u"Six", u"fe80::1", u"root", 22, {}},
            {u"br", u"Bracketed", u"[::2]", std::nullopt, 0, {}},
            {u"s1", u"S1", u"shared.example", u"alice", 22, {}},
            {u"s2", u"S2", u"shared.example", u"bob", 2200, {}},
        };
        for (int i = 0; i < 40; ++i)
            host->saved.push_back({fromUtf8("n" + std::to_string(i)), u"Node", fromUtf8("n" + std::to_string(i) + ".lan"),
                                   std::nullopt, 22, {}});
    }
};

std::vector<std::string> hostTexts(const CompletionResult& result)
{
    std::vector<std::string> out;
    for (const auto& s : result.suggestions)
        if (s.kind == SuggestionKind::host)
            out.push_back(toUtf8(s.text));
    return out;
}

} // namespace

TEST(RemoteCompletion, OffersSavedHosts)
{
    Remote r;
    CompletionEngine engine(specs(), r.host);
    EXPECT_EQ(hostTexts(engine.complete(at("ssh "))).size(), 8u);
    EXPECT_TRUE(has(engine.complete(at("ssh ")).suggestions, "-v"));   // beside the options
    EXPECT_EQ(hostTexts(engine.complete(at("ssh n"))).size(), 30u);
    struct Case { const char* line; std::vector<std::string> hosts; };
    const Case cases[] = {
        {"ssh web.example ", {}},
        {"ssh we", {"deploy@web.example"}},                      // the duplicate id comes once
        {"ssh deploy@we", {"deploy@web.example"}},
        {"ssh bob@we", {}},                                      // saved with another user
        // A host on another port goes in with the command's port flag, unless the line has one.
        {"ssh Da", {"-p 2222 10.0.0.5"}},                        // by name, inserted by address
        {"ssh -p 2200 Da", {"10.0.0.5"}},
        {"sftp Da", {"-P 2222 10.0.0.5"}},
        {"scp Da", {"-P 2222 10.0.0.5:"}},
        {"scp x Da", {"10.0.0.5:"}},                             // the flag goes before "x": below
        {"rsync -a Da", {"-e 'ssh -p 2222' 10.0.0.5:"}},
        {"rsync -a x Da", {"10.0.0.5:"}},
        {"rsync -e ssh Da", {"10.0.0.5:"}},
        {"ssh bob@sh", {"-p 2200 bob@shared.example"}},
        // A jump host takes its port after ":", in the list it is typed into.
        {"ssh -J Da", {"10.0.0.5:2222"}},
        {"ssh -J deploy@we", {"deploy@web.example"}},
        {"ssh -J pg,we", {"pg,deploy@web.example"}},
        {"ssh -J bob@sh", {"bob@shared.example:2200"}},
        {"ssh pg", {"pg"}},                                      // only the alias matches
        {"ssh admin@pg", {"admin@pg"}},
        {"ssh ww", {"www"}},                                     // an alias leaves the saved user out
        {"ssh fe", {"root@[fe80::1]"}},
        {"ssh Bra", {"[::2]"}},
        {"scp we", {"deploy@web.example:"}},
        {"scp ./we", {}},
        {"rsync -a we", {"deploy@web.example:"}},
        {"sftp we", {"deploy@web.example"}},
        {"sftp web.example ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(hostTexts(engine.complete(at(c.line))), c.hosts);
    }

    // scp reads no option after its first operand: the flag goes in just after the command word.
    struct Rewritten { const char* line; const char* host; const char* rewritten; };
    const Rewritten rewrites[] = {
        {"scp x Da", "10.0.0.5:", "scp -P 2222 x 10.0.0.5:"},
        {"cd /tmp && scp -r x y Da", "10.0.0.5:", "cd /tmp && scp -P 2222 -r x y 10.0.0.5:"},
        {"rsync -a x Da", "10.0.0.5:", "rsync -e 'ssh -p 2222' -a x 10.0.0.5:"},
        // A remote shell already typed stays, and the port goes into it.
        {"rsync -e ssh Da", "10.0.0.5:", "rsync -e 'ssh -p 2222' 10.0.0.5:"},
        {"rsync -a --rsh=ssh x Da", "10.0.0.5:", "rsync -a --rsh='ssh -p 2222' x 10.0.0.5:"},
        {"rsync -e 'ssh -i k' x Da", "10.0.0.5:", "rsync -e 'ssh -i k -p 2222' x 10.0.0.5:"},
        {"rsync -e 'ssh -p 2200' x Da", "10.0.0.5:", nullptr},   // it names its own port
        {"scp Da", "-P 2222 10.0.0.5:", nullptr},
        {"scp x we", "deploy@web.example:", nullptr},           // port 22: nothing to add
    };
    for (const auto& c : rewrites) {
        SCOPED_TRACE(c.line);
        const auto result = engine.complete(at(c.line));
        const Suggestion& s = find(result.suggestions, c.host);
        EXPECT_EQ(s.rewrittenLine, c.rewritten ? std::optional<Text>(fromUtf8(c.rewritten)) : std::nullopt);
        EXPECT_EQ(s.description, c.rewritten ? std::optional<Text>(u"Database (port 2222)") : s.description);
    }

    const auto scp = engine.complete(at("scp we"));
    const Suggestion& web = find(scp.suggestions, "deploy@web.example:");
    EXPECT_TRUE(web.keepOpen);
    EXPECT_EQ(web.hostId, Text(u"web"));
    EXPECT_DOUBLE_EQ(web.score, 78);
    EXPECT_EQ(web.description, Text(u"Web"));
    EXPECT_EQ(scp.pendingLookups.size(), 1u);   // local paths too
    EXPECT_FALSE(find(engine.complete(at("sftp we")).suggestions, "deploy@web.example").keepOpen);
    EXPECT_EQ(find(engine.complete(at("ssh 10")).suggestions, "-p 2222 10.0.0.5").description, Text(u"Database (port 2222)"));
    EXPECT_EQ(find(engine.complete(at("ssh Bra")).suggestions, "[::2]").description, Text(u"Bracketed"));
    const auto nodes = engine.complete(at("ssh n")).suggestions;
    EXPECT_DOUBLE_EQ(find(nodes, "n1.lan").score, 77.99);

    r.host->failSearch = true;
    const auto failed = engine.complete(at("scp we"));
    EXPECT_TRUE(hostTexts(failed).empty());
    EXPECT_EQ(failed.pendingLookups.size(), 1u);
}

TEST(RemoteCompletion, ListsFoldersOnTheSavedHost)
{
    Remote r;
    CompletionEngine engine(specs(), r.host);
    const auto result = engine.complete(at("scp web.example:"));
    ASSERT_EQ(result.pendingLookups.size(), 1u);
    const auto* lookup = dynamic_cast<const RemoteDirectoryLookup*>(result.pendingLookups.front().get());
    ASSERT_TRUE(lookup);
    EXPECT_EQ(lookup->hostId, u"web");
    EXPECT_EQ(lookup->path, u".");
    const auto listed = engine.resolve(result, {});
    EXPECT_EQ(texts(listed.suggestions),
              (std::vector<std::string>{"web.example:app/", "web.example:my\\ dir/", "web.example:log.txt"}));
    EXPECT_EQ(listed.suggestions[0].hostId, Text(u"web"));

    struct Case {
        const char* line;
        RemotePathEscaping escaping;
        const char* listedPath;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"scp web.example:my\\ dir/", RemotePathEscaping::modern, "my dir/", {"web.example:my\\ dir/inner/"}},
        {"scp web.example:~/my", RemotePathEscaping::modern, ".", {"web.example:~/my\\ dir/"}},
        {"scp web.example:my", RemotePathEscaping::legacy, ".", {"web.example:my\\\\\\ dir/"}},
        {"scp web.example:my\\\\\\ dir/", RemotePathEscaping::legacy, "my dir/", {"web.example:my\\\\\\ dir/inner/"}},
        {"rsync web.example:my\\\\\\ dir/", RemotePathEscaping::legacy, "my dir/", {"web.example:my\\\\\\ dir/inner/"}},
        // The remote side's backslash leaves the quotes, so fish reads it as POSIX shells do.
        {"scp 'web.example:my", RemotePathEscaping::legacy, ".", {"'web.example:my'\\\\' dir/"}},
        {"sftp web.example:my", RemotePathEscaping::legacy, ".", {"web.example:my\\ dir/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        CompletionOptions options;
        options.remoteEscaping = c.escaping;
        CompletionEngine escaped(specs(), r.host, nullptr, nullptr, options);
        r.host->askedRemote.clear();
        const auto out = completeAndResolve(escaped, at(c.line));
        ASSERT_EQ(r.host->askedRemote.size(), 1u);
        EXPECT_EQ(toUtf8(r.host->askedRemote.front().second), c.listedPath);
        EXPECT_EQ(texts(out.suggestions), c.texts);
    }
}

TEST(RemoteCompletion, UnsavedAndAmbiguousTargets)
{
    Remote r;
    auto history = std::make_shared<HistoryRanker>();
    history->add(u"scp nosuch:/tmp/a .", std::nullopt, 0);
    CompletionEngine engine(specs(), r.host, history);

    for (const auto& [line, who] : {std::pair{"scp nosuch:/tm", "nosuch"}, std::pair{"rsync bob@nosuch:x", "bob@nosuch"},
                                    std::pair{"sftp nosuch:", "nosuch"}}) {
        SCOPED_TRACE(line);
        const auto result = engine.complete(at(line));
        ASSERT_EQ(result.suggestions.size(), 1u);
        const Suggestion& only = result.suggestions.front();
        EXPECT_EQ(only.kind, SuggestionKind::hint);
        EXPECT_EQ(only.display, u"Save this host to enable completion");
        EXPECT_EQ(toUtf8(only.description.value_or(u"")),
                  std::string(who) + " is not a saved client, so its folders cannot be listed.");
        EXPECT_EQ(only.replace, TextSpan::at(length(fromUtf8(line))));
        EXPECT_TRUE(only.text.empty());
        EXPECT_TRUE(result.isComplete());
    }

    const auto choice = engine.complete(at("scp shared.example:/tm"));
    EXPECT_EQ(hostTexts(choice), (std::vector<std::string>{"alice@shared.example:/tm", "bob@shared.example:/tm"}));
    EXPECT_EQ(displays(choice.suggestions), (std::vector<std::string>{"alice@shared.example", "bob@shared.example"}));
    EXPECT_EQ(choice.suggestions[1].description, Text(u"S2 (port 2200)"));
    EXPECT_TRUE(choice.suggestions[1].keepOpen);
    EXPECT_TRUE(choice.isComplete());

    auto pinned = at("scp shared.example:/tm");
    pinned.pinnedRemoteHostId = u"s2";
    const auto picked = engine.complete(pinned);
    ASSERT_EQ(picked.pendingLookups.size(), 1u);
    const auto* lookup = dynamic_cast<const RemoteDirectoryLookup*>(picked.pendingLookups.front().get());
    EXPECT_EQ(lookup->hostId, u"s2");
    EXPECT_EQ(lookup->path, u"/");
}

TEST(RemoteCompletion, Hints)
{
    Remote r;
    CompletionEngine engine(specs(), r.host);
    CompletionEngine hostless(specs());
    struct Case {
        const char* line;
        std::vector<std::string> hints;                 // displays, in order
        std::optional<std::string> rewritten = {};      // of the first hint
        bool withHost = true;
    };
    const Case cases[] = {
        {"ssh 10.0.0.5 ", {"Add -p 2222"}, "ssh -p 2222 10.0.0.5 "},
        {"ssh -v 10.0.0.5", {"Add -p 2222"}, "ssh -p 2222 -v 10.0.0.5"},
        {"ssh -p 2222 10.0.0.5 ", {}},
        {"ssh pg ", {}},                                                  // matched by alias
        {"ssh 10.0.0.5 ", {}, std::nullopt, false},
        {"scp 10.0.0.5:x . ", {"Add -P 2222"}, "scp -P 2222 10.0.0.5:x . "},
        {"rsync -a 10.0.0.5:x ", {"Add -e 'ssh -p 2222'", "No trailing / on the source: the folder itself is copied"},
         "rsync -e 'ssh -p 2222' -a 10.0.0.5:x "},
        {"rsync -e ssh 10.0.0.5:x ", {}},
        {"rsync --delete-after a b", {"Add --dry-run"}, "rsync --dry-run --delete-after a b"},
        {"rsync --remove-source-files a b", {"Add --dry-run"}},
        {"rsync -n --delete a b", {}},
        {"rsync --delete a b", {"Add --dry-run"}, "rsync --dry-run --delete a b", false},
        {"rsync -a src/ ", {"Trailing / on the source: its contents are copied"}},
        {"rsync src/ ", {"Trailing / on the source: its contents are copied"}},
        {"rsync -av src ", {"No trailing / on the source: the folder itself is copied"}},
        {"rsync --recursive src ", {"No trailing / on the source: the folder itself is copied"}, std::nullopt, false},
        {"rsync src ", {}},
        {"rsync -a 'src*' ", {}},
        {"rsync / ", {}},
        {"rsync -a src -", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto result = (c.withHost ? engine : hostless).complete(at(c.line));
        std::vector<std::string> hints;
        const Suggestion* first = nullptr;
        for (const auto& s : result.suggestions)
            if (s.kind == SuggestionKind::hint) {
                hints.push_back(toUtf8(s.display));
                if (!first)
                    first = &s;
            }
        EXPECT_EQ(hints, c.hints);
        if (c.rewritten && first) {
            EXPECT_EQ(toUtf8(first->rewrittenLine.value_or(u"")), *c.rewritten);
        }
    }

    const auto port = engine.complete(at("ssh 10.0.0.5 ")).suggestions;
    const Suggestion& add = find(port, "Add -p 2222");
    EXPECT_EQ(add.description, Text(u"Database listens on port 2222, not 22."));
    EXPECT_EQ(add.hostId, Text(u"db"));
    EXPECT_DOUBLE_EQ(add.score, -100);
    EXPECT_EQ(add.replace, TextSpan::at(13));
    const auto slash = engine.complete(at("rsync -a web.example:/var/www/ ")).suggestions;
    EXPECT_EQ(find(slash, "Trailing / on the source: its contents are copied").description,
              Text(u"The files inside www/ land directly in the destination. Without the /, a folder www is created there."));
    const auto folder = engine.complete(at("rsync -a src ")).suggestions;
    EXPECT_EQ(find(folder, "No trailing / on the source: the folder itself is copied").description,
              Text(u"A folder src is created inside the destination. Add a / to copy only its contents."));
    const auto dry = engine.complete(at("rsync --delete-after a b")).suggestions;
    EXPECT_EQ(find(dry, "Add --dry-run").description,
              Text(u"Shows what --delete-after would remove without changing anything."));
    EXPECT_DOUBLE_EQ(find(dry, "Add --dry-run").score, -101);
}
