#include "OstrelComplete/Remote/RemoteTarget.h"

#include <gtest/gtest.h>

using namespace ostrel::complete;

TEST(RemoteTarget, ParsesTargetsAndRefusesEverythingElse)
{
    struct Case { const char16_t* word; std::optional<RemoteTarget> target; };
    const Case cases[] = {
        {u"deploy@build-01:owner/repo.git", RemoteTarget{u"deploy", u"build-01", u"owner/repo.git"}},
        {u"host:", RemoteTarget{std::nullopt, u"host", u""}},
        {u"a@b@c:x", RemoteTarget{u"a@b", u"c", u"x"}},
        {u"@h:x", RemoteTarget{u"", u"h", u"x"}},
        {u"user@host://x", RemoteTarget{u"user", u"host", u"//x"}},
        {u"[fe80::1%en0]:/tmp", RemoteTarget{std::nullopt, u"fe80::1%en0", u"/tmp"}},
        {u"user@[::1]:x", RemoteTarget{u"user", u"::1", u"x"}},
        {u"[]:x", RemoteTarget{std::nullopt, u"", u"x"}},
        {u"héllo:x", RemoteTarget{std::nullopt, u"héllo", u"x"}},
        {u"C:\\dir", std::nullopt}, {u"c:x", std::nullopt}, {u"./a:b", std::nullopt}, {u"dir/x:y", std::nullopt},
        {u"proto://x", std::nullopt}, {u"host::x", std::nullopt}, {u":x", std::nullopt}, {u"-o:x", std::nullopt},
        {u"-oProxyCommand=a:b", std::nullopt}, {u"user@:x", std::nullopt}, {u"my host:x", std::nullopt},
        {u"plain", std::nullopt}, {u"[::1", std::nullopt}, {u"\U0001F600:x", std::nullopt}, {u"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.word));
        EXPECT_EQ(RemoteTarget::tryParse(Text(c.word)), c.target);
    }
    EXPECT_EQ(RemoteTarget::tryParse(std::nullopt), std::nullopt);
    EXPECT_EQ(RemoteTarget::findColon(u"a[b:c]:d"), 6);
    EXPECT_EQ(RemoteTarget::findColon(u"a/b:c"), -1);
    EXPECT_EQ(RemoteTarget::findColon(u"ab"), -1);

    const Case hostOnly[] = {
        {u"user@host", RemoteTarget{u"user", u"host", u""}}, {u"host", RemoteTarget{std::nullopt, u"host", u""}},
        {u"@host", RemoteTarget{u"", u"host", u""}}, {u"user@", std::nullopt}, {u"-p", std::nullopt},
        {u"a/b", std::nullopt}, {u"h:1", std::nullopt}, {u"[::1]", std::nullopt},
    };
    for (const auto& c : hostOnly) {
        SCOPED_TRACE(toUtf8(c.word));
        EXPECT_EQ(RemoteTarget::tryParseHostOnly(Text(c.word)), c.target);
    }
    EXPECT_EQ((RemoteTarget{u"root", u"h", u""}).userHost(), u"root@h");
    EXPECT_EQ((RemoteTarget{std::nullopt, u"h", u""}).userHost(), u"h");
    EXPECT_EQ((RemoteTarget{u"", u"h", u""}).userHost(), u"@h");
}

TEST(RemoteMatching, FindsSavedHostsByAddressNameAndAlias)
{
    struct Hosts : CompletionHost {
        std::vector<SavedHost> saved;
        bool fail = false;
        DirectoryListing listDirectory(const ListingQuery&, const ostrel::platform::CancelToken&) override { return {}; }
        std::vector<SavedHost> findSavedHosts(const Text&) override
        {
            if (fail)
                throw std::runtime_error("no vault");
            return saved;
        }
        DirectoryListing listRemoteDirectory(const Text&, const ListingQuery&, const ostrel::platform::CancelToken&) override
        {
            return {};
        }
    } hosts;
    hosts.saved = {
        {u"1", u"Prod", u"alpha-1", u"deploy", 22, {}},
        {u"1", u"Prod", u"alpha-1", std::nullopt, 22, {}},
        {u"2", u"Database", u"10.0.0.9", std::nullopt, 5432, {u"db"}},
        {u"3", u"Prod copy", u"prod", std::nullopt, 22, {}},
    };
    auto ids = [&](const char16_t* word) {
        std::vector<std::string> out;
        for (const auto& m : RemoteMatching::match(hosts, *RemoteTarget::tryParse(Text(word))))
            out.push_back(toUtf8(m.host.id) + (m.byAlias ? "*" : ""));
        return out;
    };
    EXPECT_EQ(ids(u"prod:x"), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(ids(u"DB:x"), (std::vector<std::string>{"2*"}));
    EXPECT_EQ(ids(u"root@prod:x"), (std::vector<std::string>{"3"}));
    EXPECT_EQ(ids(u"deploy@prod:x"), (std::vector<std::string>{"1", "3"}));
    hosts.fail = true;
    EXPECT_TRUE(ids(u"prod:x").empty());

    for (const char16_t* home : {u"", u"~", u"~/"})
        EXPECT_EQ(RemoteMatching::normalizeDirectory(home), u".");
    EXPECT_EQ(RemoteMatching::normalizeDirectory(u"~/src"), u"src");
    EXPECT_EQ(RemoteMatching::normalizeDirectory(u"/etc"), u"/etc");
    EXPECT_EQ(RemoteMatching::normalizeDirectory(u"~other/x"), u"~other/x");
    EXPECT_TRUE(RemoteMatching::commands().count(u"rsync"));
}

TEST(PathToken, SplitsTheTypedPath)
{
    using enum ShellKind;
    struct Case { const char16_t* raw; int64_t head; ShellKind shell; const char16_t* rawHead; const char16_t* directory;
                  const char16_t* name; std::optional<char16_t> quote; char16_t separator; };
    const Case cases[] = {
        {u"src/ma", 0, posix, u"src/", u"src/", u"ma", std::nullopt, u'/'},
        {u"ma", 0, posix, u"", u"", u"ma", std::nullopt, u'/'},
        {u"'my dir/fi", 0, posix, u"'my dir/", u"my dir/", u"fi", u'\'', u'/'},
        {u"my\\ dir/fi", 0, posix, u"my\\ dir/", u"my dir/", u"fi", std::nullopt, u'/'},
        {u"user@host:docs/re", 10, posix, u"user@host:docs/", u"docs/", u"re", std::nullopt, u'/'},
        {u"user@host:re", 10, posix, u"user@host:", u"", u"re", std::nullopt, u'/'},
        {u"--out=sub/na", 6, posix, u"--out=sub/", u"sub/", u"na", std::nullopt, u'/'},
        {u"a/b=c", 4, posix, u"a/b=", u"", u"c", std::nullopt, u'/'},
        {u"C:\\Users\\me\\Do", 0, powerShell, u"C:\\Users\\me\\", u"C:\\Users\\me\\", u"Do", std::nullopt, u'\\'},
        {u"C:\\Users\\me\\Do", 0, posix, u"", u"", u"C:UsersmeDo", std::nullopt, u'/'},
        {u"x", 9, posix, u"x", u"", u"", std::nullopt, u'/'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.raw));
        const auto token = PathToken::split(c.raw, c.head, c.shell);
        EXPECT_EQ(token.rawHead, c.rawHead);
        EXPECT_EQ(token.directory, c.directory);
        EXPECT_EQ(token.namePrefix, c.name);
        EXPECT_EQ(token.openQuote, c.quote);
        EXPECT_EQ(token.separator, c.separator);
    }
}
