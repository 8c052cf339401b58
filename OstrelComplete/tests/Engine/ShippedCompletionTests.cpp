// Completion through the engine over the specification folder the application ships, found the
// way the application finds it.

#include "EngineFixture.h"

#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace enginetest;

namespace {

struct Shipped {
    ostrel::testsupport::TempDir local{"ostrel-shipped-local"};
    ostrel::testsupport::TempDir remote{"ostrel-shipped-remote"};
    std::shared_ptr<FolderHost> host = std::make_shared<FolderHost>();
    std::shared_ptr<SpecStore> store = SpecStore::fromApplicationDirectory();
    CompletionEngine engine{store, host};

    Shipped()
    {
        for (const char* folder : {"src", "docs"})
            std::filesystem::create_directory(local / folder);
        for (const char* file : {"notes.txt", "setup.py"})
            std::ofstream(local / file) << "";
        std::filesystem::create_directory(remote / "www");
        std::ofstream(remote / "deploy.log") << "";
        host->root = local.path();
        host->remoteRoots = {{u"web", remote.path()}};
        host->saved = {{u"web", u"Web", u"web.example", u"deploy", 2222, {}},
                       {u"db", u"Database", u"db.example", std::nullopt, 22, {}}};
    }
};

} // namespace

TEST(ShippedCompletion, TableThroughTheEngine)
{
    Shipped s;
    ASSERT_TRUE(s.store->directory());
    ASSERT_FALSE(s.store->names().empty());
    struct Case {
        const char* line;
        std::vector<std::pair<const char*, SuggestionKind>> present;
        std::vector<const char*> absent = {};
    };
    const auto sub = SuggestionKind::subcommand, opt = SuggestionKind::option, arg = SuggestionKind::argument,
               cmd = SuggestionKind::command, folder = SuggestionKind::folder, file = SuggestionKind::file,
               host = SuggestionKind::host;
    const Case cases[] = {
        {"gi", {{"git", cmd}}},
        {"kub", {{"kubectl", cmd}}},
        {"git ch", {{"checkout", sub}, {"cherry-pick", sub}}, {"commit"}},
        {"git commit --am", {{"--amend", opt}}},
        {"git commit -", {{"-m", opt}, {"-a", opt}}},
        {"git push --force", {{"--force", opt}, {"--force-with-lease", opt}}},
        {"git stash ", {{"pop", sub}, {"list", sub}}},
        {"kubectl get ", {{"pods", arg}, {"deployments", arg}}},
        {"kubectl get pods -o ", {{"json", arg}, {"yaml", arg}, {"wide", arg}}},
        {"kubectl config use", {{"use-context", sub}}},
        {"kubectl logs --", {{"--namespace", opt}, {"--context", opt}}},
        {"docker r", {{"run", sub}, {"rm", sub}, {"rmi", sub}}},
        {"docker run --r", {{"--rm", opt}}},
        {"docker compose ", {{"up", sub}, {"down", sub}}},
        {"egrep --ignore", {{"--ignore-case", opt}}},
        {"sudo gi", {{"git", cmd}}},
        {"sudo git che", {{"checkout", sub}}},
        {"sudo -u root kubectl get po", {{"pods", arg}}},
        {"timeout 5 git sta", {{"status", sub}, {"stash", sub}}},
        {"tar -x", {{"-x", opt}}},
        {"cd ", {{"docs/", folder}, {"src/", folder}}, {"notes.txt"}},
        {"cat ", {{"docs/", folder}, {"notes.txt", file}}},
        {"ssh ", {{"-p 2222 deploy@web.example", host}, {"db.example", host}, {"-p", opt}}},
        {"ssh web.example ", {}, {"-p 2222 deploy@web.example", "db.example"}},
        {"scp notes.txt d", {{"db.example:", host}, {"docs/", folder}}},
        {"scp notes.txt web.example:", {{"web.example:www/", folder}, {"web.example:deploy.log", file}}},
        // After an operand the port flag goes in just after the command word (the rewritten line).
        {"rsync -a ./ w", {{"deploy@web.example:", host}}, {"-e 'ssh -p 2222' deploy@web.example:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto result = completeAndResolve(s.engine, at(c.line));
        for (const auto& [text, kind] : c.present) {
            SCOPED_TRACE(text);
            EXPECT_EQ(find(result.suggestions, text).kind, kind);
        }
        for (const char* text : c.absent)
            EXPECT_FALSE(has(result.suggestions, text)) << text;
    }

    // Values that come from the system are reported, not guessed.
    struct Dynamic { const char* line; DynamicArgument dynamic; };
    const Dynamic dynamics[] = {
        {"git checkout ma", {{u"git", u"checkout"}, std::nullopt, u"branch", u"ma"}},
        {"kubectl -n ", {{u"kubectl"}, u"-n", u"namespace", u""}},
        {"kubectl logs --context pr", {{u"kubectl", u"logs"}, u"--context", u"context", u"pr"}},
        {"docker exec ", {{u"docker", u"exec"}, std::nullopt, u"container", u""}},
    };
    for (const auto& d : dynamics) {
        SCOPED_TRACE(d.line);
        EXPECT_EQ(s.engine.complete(at(d.line)).dynamic, d.dynamic);
    }

    // Hints after the remote commands.
    const auto port = s.engine.complete(at("ssh web.example ")).suggestions;
    EXPECT_EQ(find(port, "Add -p 2222").rewrittenLine, Text(u"ssh -p 2222 web.example "));
    const auto rsync = s.engine.complete(at("rsync -a --delete src/ web.example:/srv")).suggestions;
    EXPECT_TRUE(has(rsync, "Add --dry-run"));
    EXPECT_TRUE(has(rsync, "Add -e 'ssh -p 2222'"));
    EXPECT_TRUE(has(rsync, "Trailing / on the source: its contents are copied"));
    // A well-formed line validates clean; a misspelt subcommand is named.
    EXPECT_TRUE(s.engine.validate(u"git commit -m 'x' --amend", ShellKind::posix).empty());
    const auto problems = s.engine.validate(u"git comit -m x", ShellKind::posix);
    ASSERT_FALSE(problems.empty());
    EXPECT_EQ(problems.front().suggestion, Text(u"commit"));
}
