// The plan runner against fake plan programs on a PATH the test sets, and installs from a
// loopback HTTPS server under test pins.
#include "OstrelAI/Cli/SubscriptionCli.h"

#include "OstrelAI/Http/URLSessionTransport.h"
#include "OstrelPlatform/Crypto.h"
#include "testsupport/Archives.h"
#include "testsupport/HttpServer.h"
#include "testsupport/TempHome.h"
#include "testsupport/TlsFront.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace ostrel;
using namespace ostrel::ai;
namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder of fake programs put first on PATH for the test's life.
struct FakePrograms {
    testsupport::TempDir folder{"ostrel-cli"};
    fs::path bin = folder / "bin";
    fs::path data = folder / "data";
    std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";

    FakePrograms()
    {
        fs::create_directories(bin);
        fs::create_directories(data);
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    }
    ~FakePrograms() { ::setenv("PATH", savedPath.c_str(), 1); }

    void add(const std::string& name, const std::string& script)
    {
        const fs::path path = bin / name;
        std::ofstream(path) << "#!/bin/sh\n" << script;
        ::chmod(path.c_str(), 0755);
    }
    fs::path file(const std::string& name) const { return folder / name; }

    SubscriptionCli runner(SubscriptionCliOptions options = {}, std::optional<std::vector<CliPin>> pins = std::vector<CliPin>{},
                           AiTransportPtr transport = nullptr)
    {
        options.dataDir = data.string();
        return SubscriptionCli(CliPrograms(data.string(), std::move(pins), std::move(transport)), std::move(options));
    }
};

ProviderEntry plan(std::string kind, std::string model)
{
    ProviderEntry entry;
    entry.kind = std::move(kind);
    entry.model = std::move(model);
    return entry;
}

std::string failure(const std::function<void()>& step, AiErrorKind* kind = nullptr)
{
    try {
        step();
    } catch (const AiError& error) {
        if (kind)
            *kind = error.kind();
        return error.message();
    }
    return "no failure";
}

} // namespace

TEST(SubscriptionCli, RunsSendThePromptOnStandardInputAndReadTheAnswer)
{
    FakePrograms fake;
    const auto args = fake.file("args");
    fake.add("claude", "printf '%s\\n' \"$@\" > '" + args.string() + "'\n"
                       "prompt=$(cat)\n"
                       "printf '{\"type\":\"result\",\"is_error\":false,\"result\":\"got: %s\",\"usage\":{\"input_tokens\":7,\"output_tokens\":3}}' \"$prompt\"\n");
    SubscriptionCliOptions options;
    options.mcp = McpServerCommand{"/opt/ostrel", {"--mcp-host"}, {{"OSTREL_MCP_LOG", "/tmp/x.log"}}};
    auto cli = fake.runner(options);
    const CliAnswer answer = cli.run(plan("anthropic_subscription", "sonnet"), {ChatMessage::user("secret question")}, 20, {});
    EXPECT_EQ(answer.text, "got: secret question");
    EXPECT_EQ(answer.usage, (Usage{7, 3}));
    const std::string given = readAll(args);
    EXPECT_EQ(given.find("secret question"), std::string::npos);       // never on the command line
    EXPECT_NE(given.find("--model\nsonnet\n"), std::string::npos);
    EXPECT_NE(given.find("--mcp-config\n"), std::string::npos);
    EXPECT_NE(given.find(R"("command":"/opt/ostrel")"), std::string::npos);
    EXPECT_EQ(given.find("--tools"), std::string::npos);

    // Without tools the program's own tools are off and no MCP server is offered.
    cli.run(plan("anthropic_subscription", "sonnet"), {ChatMessage::user("q")}, 20, false, {});
    const std::string bare = readAll(args);
    EXPECT_NE(bare.find("--tools\n\n"), std::string::npos);
    EXPECT_EQ(bare.find("--mcp-config"), std::string::npos);
}

TEST(SubscriptionCli, ReadsTheCodexEventStream)
{
    FakePrograms fake;
    fake.add("codex", "cat >/dev/null\n"
                      "echo '{\"type\":\"thread.started\"}'\n"
                      "echo '{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"hello\"}}'\n"
                      "echo '{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":11,\"output_tokens\":2}}'\n");
    auto cli = fake.runner();
    const CliAnswer answer = cli.run(plan("openai_subscription", "gpt-5"), {ChatMessage::system("be brief"), ChatMessage::user("hi")}, 20, {});
    EXPECT_EQ(answer.text, "hello");
    EXPECT_EQ(answer.usage, (Usage{11, 2}));
}

TEST(SubscriptionCli, RunFailuresAndTheirKinds)
{
    struct Case {
        const char* what;
        std::string script;
        AiErrorKind kind;
        std::string message;
        double limit = 60;   // seconds; only the case about the limit may meet it
    };
    const Case cases[] = {
        {"not signed in", "cat >/dev/null; echo '{\"is_error\":true,\"result\":\"Invalid API key · Please run /login\"}'; exit 1\n",
         AiErrorKind::Auth, "Claude Code isn't signed in. Sign in on the Models page, then try again."},
        {"past the time limit", "exec sleep 600\n", AiErrorKind::Unavailable, "Claude Code took too long to answer, so it was stopped.",
         1.5},
        // Ends on the 64 MiB read, which a loaded machine takes longer than 1.5 s to pipe.
        {"printing without end", "exec yes\n", AiErrorKind::Unavailable, "Claude Code printed more than Ostrel reads, so it was stopped."},
        {"a crash", "kill -SEGV $$\n", AiErrorKind::Unavailable, "Claude Code stopped unexpectedly."},
        {"a failure in words", "echo 'quota exceeded' >&2; exit 3\n", AiErrorKind::Unavailable, "Claude Code failed: quota exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakePrograms fake;
        fake.add("claude", c.script);
        auto cli = fake.runner();
        AiErrorKind kind = AiErrorKind::Bad;
        EXPECT_EQ(failure([&] { cli.run(plan("anthropic_subscription", "m"), {ChatMessage::user("q")}, c.limit, {}); }, &kind),
                  c.message);
        EXPECT_EQ(kind, c.kind);
    }
    FakePrograms none;
    auto cli = none.runner();
    AiErrorKind kind = AiErrorKind::Bad;
    EXPECT_EQ(failure([&] { cli.run(plan("anthropic_subscription", "m"), {ChatMessage::user("q")}, 5, {}); }, &kind),
              "Claude Code CLI isn't installed on this computer.");
    EXPECT_EQ(kind, AiErrorKind::Config);
}

TEST(SubscriptionCli, StatusAndSignOut)
{
    FakePrograms fake;
    const auto signedIn = fake.file("signed-in");
    fake.add("claude", "case \"$1 $2\" in\n"
                       "'auth status') if [ -e '" + signedIn.string() + "' ]; then echo '{\"loggedIn\": true}'; else echo '{\"loggedIn\": false}'; fi ;;\n"
                       "'auth logout') rm -f '" + signedIn.string() + "' ;;\n"
                       "esac\n");
    fake.add("codex", "echo 'Logged in using ChatGPT'\n");
    auto cli = fake.runner();
    EXPECT_EQ(cli.status("anthropic_subscription", {}), (CliStatus{true, false, "Not signed in", false, 0}));
    std::ofstream(signedIn) << "yes";
    EXPECT_TRUE(cli.status("anthropic_subscription", {}).signedIn);
    cli.logout("anthropic_subscription", {});
    EXPECT_FALSE(fs::exists(signedIn));
    EXPECT_TRUE(cli.status("openai_subscription", {}).signedIn);

    FakePrograms none;
    auto missing = none.runner();
    EXPECT_EQ(missing.status("anthropic_subscription", {}),
              (CliStatus{false, false, "Claude Code CLI isn't installed on this computer.", false, 0}));
    EXPECT_THROW(missing.status("openai", {}), AiError);       // not a plan
}

TEST(SubscriptionCli, SignInsShowOnlyHttpsAddressesAndTakeACode)
{
    FakePrograms fake;
    fake.add("claude", "echo 'Visit http://plain.example/login or https://claude.example/oauth?state=1 to sign in'\n"
                       "printf 'Paste code here if prompted > '\n"
                       "read code\n"
                       "[ \"$code\" = good-code ] && exit 0\n"
                       "echo 'That code was not accepted'; exit 1\n");
    fake.add("codex", "echo 'Open http://only-plain.example/device'\necho 'Enter this one-time code ABCD-EFGH2'\nexec sleep 600\n");
    auto cli = fake.runner();
    const auto deadline = [] { return platform::Clock::now() + std::chrono::seconds(10); };

    auto login = cli.startLogin("anthropic_subscription");
    EXPECT_EQ(cli.startLogin("anthropic_subscription"), login);      // the one already running
    ASSERT_TRUE(login->waitFor([](const CliLoginView& v) { return v.state == CliLoginState::Waiting; }, deadline()))
        << static_cast<int>(login->view().state) << " " << login->view().message.value_or("") << login->view().url.value_or("");
    EXPECT_EQ(login->view().url, "https://claude.example/oauth?state=1");
    EXPECT_EQ(failure([&] { login->submit("two words"); }), "That code doesn't look right");
    login->submit("good-code");
    ASSERT_TRUE(login->waitFor([](const CliLoginView& v) { return v.state == CliLoginState::SignedIn; }, deadline()));
    EXPECT_EQ(failure([&] { login->submit("again"); }), "Nothing is waiting for a code");

    auto device = cli.startLogin("openai_subscription");
    ASSERT_TRUE(device->waitFor([](const CliLoginView& v) { return v.code.has_value(); }, deadline()));
    EXPECT_EQ(device->view().url, std::nullopt);       // a plain http address is never passed on
    EXPECT_EQ(device->view().state, CliLoginState::Starting);
    device->cancel();
    EXPECT_EQ(device->view().state, CliLoginState::Cancelled);
    device->cancel();
    EXPECT_EQ(device->view().state, CliLoginState::Cancelled);
}

// Output arrives in whatever pieces the program writes: an address or a code cut by a piece's
// end is read whole once the rest arrives, never as the part that came first.
TEST(SubscriptionCli, AnAddressOrCodeSplitAcrossPiecesIsReadWhole)
{
    FakePrograms fake;
    fake.add("codex", "printf 'Open https://auth.exa'; sleep 0.3\n"
                      "printf 'mple/device\\nEnter this one-time code ABCD-EF'; sleep 0.3\n"
                      "printf 'GH2\\n'\nexec sleep 600\n");
    auto cli = fake.runner();
    auto device = cli.startLogin("openai_subscription");
    ASSERT_TRUE(device->waitFor([](const CliLoginView& v) { return v.code.has_value(); },
                                platform::Clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(device->view().url, "https://auth.example/device");
    EXPECT_EQ(device->view().code, "ABCD-EFGH2");
    device->cancel();
}

TEST(SubscriptionCli, ASignInThatFailsSaysWhy)
{
    FakePrograms fake;
    fake.add("claude", "echo 'https://claude.example/x'\nread code\necho 'That code was not accepted'\nexit 1\n");
    auto cli = fake.runner();
    auto login = cli.startLogin("anthropic_subscription");
    ASSERT_TRUE(login->waitFor([](const CliLoginView& v) { return v.state == CliLoginState::Waiting; },
                               platform::Clock::now() + std::chrono::seconds(10)));
    login->submit("bad");
    ASSERT_TRUE(login->waitFor([](const CliLoginView& v) { return v.state == CliLoginState::Failed; },
                               platform::Clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(login->view().message, "Claude Code couldn't sign in: That code was not accepted");
}

TEST(SubscriptionCli, TheBuiltInPinsInstallNothing)
{
    FakePrograms fake;
    auto cli = fake.runner({}, std::nullopt);
    EXPECT_TRUE(CliPrograms::builtInPins().empty());
    EXPECT_EQ(failure([&] { cli.startInstall("anthropic_subscription"); }),
              "Claude Code CLI can't be installed from Ostrel: there is no checked copy to compare a download with. "
              "Install it yourself, then try again.");
    EXPECT_EQ(cli.installView("anthropic_subscription"), std::nullopt);
}

// Installs from a loopback HTTPS server; each archive under a pin of its own.
TEST(SubscriptionCli, InstallsOnlyWhatMatchesItsPin)
{
    testsupport::TempDir archives;
    using Member = testsupport::ArchiveMember;
    const std::string program = "#!/bin/sh\necho '{\"loggedIn\": true}'\n";
    struct Case {
        const char* what;
        std::vector<Member> members;
        int sizeChange;          // added to the real size in the pin
        bool badDigest;
        std::string failure;     // empty: installed
    };
    const Case cases[] = {
        {"a good archive", {{"package/bin/claude", Member::Kind::File, program, 0755, ""}}, 0, false, ""},
        {"a bad checksum", {{"package/bin/claude", Member::Kind::File, program, 0755, ""}}, 0, true,
         "The download of the Claude Code CLI didn't match its checked copy, so it was not used."},
        {"a size past the pin", {{"package/bin/claude", Member::Kind::File, program, 0755, ""}}, -1, false,
         "The download of the Claude Code CLI is larger than its checked copy, so it was not used."},
        {"a .. member", {{"package/bin/claude", Member::Kind::File, program, 0755, ""}, {"../evil", Member::Kind::File, "x", 0644, ""}},
         0, false, "The download of the Claude Code CLI was not used: it holds a file outside its own folder."},
        {"an outward link", {{"package/bin/claude", Member::Kind::File, program, 0755, ""}, {"package/etc", Member::Kind::Symlink, "", 0777, "../../etc"}},
         0, false, "The download of the Claude Code CLI was not used: it holds a link leading outside its own folder."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path archive = archives / (std::string("a") + std::to_string(&c - cases) + ".tar.gz");
        testsupport::makeTarGz(archive, c.members);
        const std::string bytes = readAll(archive);
        testsupport::HttpServer http([&](const testsupport::HttpExchange&) {
            testsupport::HttpReply reply;
            reply.body = bytes;
            return reply;
        });
        testsupport::TlsFront tls(http.port());
        const ByteView view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        std::string digest = platform::Crypto::hexLower(platform::Crypto::sha256(view));
        if (c.badDigest)
            digest[0] = digest[0] == '0' ? '1' : '0';
        CliPin pin{"claude", "Claude Code", "1.0",
                   {{CliPrograms::platform(), CliBuild{tls.url() + "/claude.tar.gz", static_cast<int64_t>(bytes.size()) + c.sizeChange,
                                                       digest, "package/bin/claude"}}}};
        URLSessionTransport::Options options;
        options.trustedCertificates = tls.caFile().string();
        FakePrograms fake;
        CliPrograms programs(fake.data.string(), std::vector<CliPin>{pin}, std::make_shared<URLSessionTransport>(options));
        CliInstallJobs jobs;
        const std::string failed = failure([&] { programs.install("claude", "Claude Code", jobs, {}); });
        const std::optional<CliInstallJob> job = jobs.current("claude");
        auto cli = SubscriptionCli(programs, SubscriptionCliOptions{fake.data.string(), std::nullopt, false, 60});
        EXPECT_TRUE(cli.status("anthropic_subscription", {}).available);
        const fs::path installed = fake.data / "cli-programs" / "claude" / "claude";
        if (c.failure.empty()) {
            EXPECT_EQ(failed, "no failure");
            EXPECT_EQ(job, std::nullopt);
            EXPECT_EQ(readAll(installed), program);
            EXPECT_TRUE(cli.status("anthropic_subscription", {}).signedIn);
        } else {
            EXPECT_EQ(failed, c.failure);
            ASSERT_TRUE(job);
            EXPECT_EQ(job->state, "failed");
            EXPECT_EQ(job->message, c.failure);
            EXPECT_FALSE(fs::exists(installed));
            // Nothing of the attempt is left behind.
            for (const auto& entry : fs::directory_iterator(fake.data / "cli-programs"))
                ADD_FAILURE() << "left behind: " << entry.path();
        }
    }
}
