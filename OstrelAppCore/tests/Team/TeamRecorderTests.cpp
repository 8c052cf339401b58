// The session recorder: event lines, masking, typed input at a secret prompt, chunks by size
// and time, the size limit and the files of the spool, read back by an independent
// implementation that unwraps the data key, decrypts and gunzips each chunk.

#include "OstrelAppCore/Team/TeamRecorder.h"

#include "OstrelAppCore/Team/TeamCrypto.h"
#include "OstrelAppCore/Team/TeamPolicyService.h"
#include "OstrelPlatform/Files.h"

#include "TeamFixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace ostrel;
using namespace ostrel::core;
using namespace ostrel::core::testing;
using data::Guid;
using data::JSONValue;
namespace fs = std::filesystem;

namespace {

const Guid Org = *Guid::parse("a1a1a1a1-1111-4222-8333-444444444444");
const Guid Device = *Guid::parse("a2a2a2a2-1111-4222-8333-444444444444");
const double T0 = 1'700'000'000.0;   // 2023-11-14T22:13:20Z

const TeamCrypto::KeyPair& orgKey()
{
    static const TeamCrypto::KeyPair pair = TeamCrypto::generateRsaKeyPair();
    return pair;
}

struct RecorderFixture {
    TeamHome home;
    ManualClock clock{T0};
    std::shared_ptr<ScriptedTeamApi> api = std::make_shared<ScriptedTeamApi>();
    std::string audit = R"("enabled":true,"epoch":3,"keyId":"k3","recordSessions":true)";
    std::shared_ptr<TeamPolicyService> policy;
    fs::path spool;
    std::vector<std::string> secrets = {"s3cret"};

    RecorderFixture()
    {
        api->onPolicyGet = [this](const Guid&, const std::optional<std::string>&) {
            return JSONValue::parse("{\"status\":\"ok\",\"orgId\":\"" + Org.description() + "\",\"audit\":{" + audit
                                    + ",\"publicKey\":\"" + orgKey().spki + "\"}}");
        };
        policy = std::make_shared<TeamPolicyService>(api, home.store, Guid::random(), Org);
        policy->refresh();
        spool = home.folder.path() / "team-rec";
    }
    std::shared_ptr<TeamRecorder> begin(const std::string& host = "db1.example.test",
                                        std::optional<Guid> session = std::nullopt)
    {
        return TeamRecorder::begin(*policy, spool, Device, session, host, 80, 24, [this] { return secrets; },
                                   clock.clock());
    }
    void at(double offset) { clock.set(T0 + offset); }
};

// The recording's chunks as Python reads them: the data key unwrapped with the organisation's
// private key, each chunk decrypted under its number and gunzipped.
std::vector<std::string> chunksOf(const TeamRecorder& recorder)
{
    PythonCrypto py;
    const JSONValue start = JSONValue::parse(*platform::Files::readText(recorder.folder() / "start.json"));
    const std::string dek = py.run("open-key", {py.file(orgKey().pkcs8), py.file(*start.find("wrapped_key")->stringValue())});
    std::vector<std::string> chunks;
    for (int n = 0; fs::exists(recorder.folder() / (std::to_string(n) + ".bin")); ++n)
        chunks.push_back(py.run("open-chunk", {py.file(dek), Org.description(), recorder.id().description(),
                                               std::to_string(n), (recorder.folder() / (std::to_string(n) + ".bin")).string()}));
    return chunks;
}

std::string fileText(const fs::path& path)
{
    return platform::Files::readText(path).value_or("(missing)");
}

} // namespace

TEST(TeamRecorder, ASessionRecordsItsLinesAndLeavesTypedSecretsOut)
{
    RecorderFixture f;
    const Guid session = Guid::random();
    auto recorder = f.begin("db1.example.test", session);
    ASSERT_TRUE(recorder);
    EXPECT_EQ(recorder->folder(), f.spool / Org.compact() / recorder->id().compact());
    struct stat info {};
    ::stat(recorder->folder().c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const JSONValue start = JSONValue::parse(fileText(recorder->folder() / "start.json"));
    const auto head = TeamRecordingStart::read(start);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->id, recorder->id());
    EXPECT_EQ(head->sessionId, session);
    EXPECT_EQ(head->epoch, 3);
    EXPECT_EQ(head->startedAt, "2023-11-14T22:13:20Z");
    const TeamEnvelope wrapped = TeamEnvelope::parse(head->wrappedKey);
    EXPECT_EQ(wrapped.kid, "k3");
    EXPECT_EQ(wrapped.iv, std::nullopt);

    f.at(0.5);
    recorder->output("ab");
    f.at(1.2344);
    recorder->output("c\r\nd");
    f.at(2);
    recorder->output("\nPassword: ");
    f.at(2.5);
    recorder->input("h");
    recorder->input("unter2");
    recorder->input("\r");
    f.at(3);
    recorder->output("\r\n$ ");
    f.at(3.2346);
    recorder->input("ls -l");
    recorder->input(" /tmp\r");
    f.at(4);
    recorder->resize(100, 30);
    recorder->resize(120, 40);
    EXPECT_EQ(recorder->chunks(), 0);   // size changes cut no chunk
    f.at(4.5);
    recorder->output("echo s3cret\n");
    f.at(5);
    recorder->input("exit");   // no Enter before the end: not recorded
    f.at(5.0004);
    recorder->output("bye");
    f.at(6);
    int changes = 0;
    recorder->setOnChange([&] { ++changes; });
    recorder->end(TeamRecorder::Ending::Closed);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(recorder->state(), TeamRecordingState::Ended);
    EXPECT_EQ(fileText(recorder->folder() / "end.json"), R"({"status":"closed"})");
    EXPECT_EQ(chunksOf(*recorder),
              std::vector<std::string>{
                  R"({"v":1,"type":"ostrel-rec","cols":80,"rows":24,"startedAt":"2023-11-14T22:13:20Z",)"
                  R"("term":"xterm-256color","host":"db1.example.test"})" "\n"
                  R"([1.234,"o","abc\r\n"])" "\n"
                  R"([2,"o","d\n"])" "\n"
                  R"([3,"o","Password: \r\n"])" "\n"
                  R"([3.235,"i","ls -l /tmp\r"])" "\n"
                  R"([4,"r","100x30"])" "\n"
                  R"([4,"r","120x40"])" "\n"
                  R"([4.5,"o","$ echo [removed]\n"])" "\n"
                  R"([6,"o","bye"])" "\n"});

    // Nothing changes after the end.
    recorder->output("more\n");
    recorder->input("x\r");
    recorder->tick();
    recorder->end(TeamRecorder::Ending::Aborted);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(recorder->chunks(), 1);
}

TEST(TeamRecorder, ChunksAreCutBySizeAndTimeAndNumberedWithoutGaps)
{
    RecorderFixture f;
    auto recorder = f.begin("");
    ASSERT_TRUE(recorder);
    // One call that brings 300 KB adds all its lines before the cut: one chunk.
    std::string block;
    for (int i = 0; i < 3000; ++i)
        block += "line " + std::to_string(i) + " " + std::string(90, 'x') + "\n";
    recorder->output(block);
    EXPECT_EQ(recorder->chunks(), 1);
    recorder->output("short\n");
    f.at(29.9);
    recorder->tick();
    EXPECT_EQ(recorder->chunks(), 1);
    f.at(30);
    recorder->tick();
    EXPECT_EQ(recorder->chunks(), 2);
    // A chunk file that can't be written still takes its number.
    fs::create_directory(recorder->folder() / "2.bin");
    recorder->output("lost\n");
    f.at(61);
    recorder->tick();
    recorder->output("after\n");
    recorder->end(TeamRecorder::Ending::Aborted);
    EXPECT_EQ(recorder->chunks(), 4);
    EXPECT_TRUE(fs::is_regular_file(recorder->folder() / "3.bin"));
    EXPECT_EQ(fileText(recorder->folder() / "end.json"), R"({"status":"aborted"})");
    fs::remove(recorder->folder() / "2.bin");
    const auto chunks = chunksOf(*recorder);   // 0 and 1 only: the listing stops at the gap
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_NE(chunks[0].find(R"("host":"")"), std::string::npos);
    EXPECT_EQ(std::count(chunks[0].begin(), chunks[0].end(), '\n'), 3001);
    EXPECT_EQ(chunks[1], R"([0,"o","short\n"])" "\n");
    PythonCrypto py;
    const JSONValue start = JSONValue::parse(fileText(recorder->folder() / "start.json"));
    const std::string dek = py.run("open-key", {py.file(orgKey().pkcs8), py.file(*start.find("wrapped_key")->stringValue())});
    EXPECT_EQ(py.run("open-chunk", {py.file(dek), Org.description(), recorder->id().description(), "3",
                                    (recorder->folder() / "3.bin").string()}),
              R"([61,"o","after\n"])" "\n");
}

TEST(TeamRecorder, LongLinesPromptsAndPastes)
{
    RecorderFixture f;
    auto recorder = f.begin();
    recorder->output(std::string(4000, 'a'));
    recorder->output(std::string(96, 'b'));   // exactly 4,096: still waits
    recorder->output("c");                    // 4,097: recorded whole
    recorder->output("Enter PIN: ");
    recorder->input("12");                   // left out up to and including the Enter
    recorder->input("34\n");
    recorder->output("\r\n$ ");
    recorder->input("pasted ");
    recorder->input("two\nlines\n");          // one "i" line with what came before on that line
    recorder->input(std::string(4097, 'k'));  // typed without Enter past the limit
    recorder->end(TeamRecorder::Ending::Closed);
    const auto chunks = chunksOf(*recorder);
    ASSERT_EQ(chunks.size(), 1u);
    std::vector<std::string> lines;
    for (size_t from = chunks[0].find('\n') + 1; from < chunks[0].size();) {
        const size_t end = chunks[0].find('\n', from);
        lines.push_back(chunks[0].substr(from, end - from));
        from = end + 1;
    }
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "[0,\"o\",\"" + std::string(4000, 'a') + std::string(96, 'b') + "c\"]");
    EXPECT_EQ(lines[1], R"([0,"o","Enter PIN: \r\n"])");
    EXPECT_EQ(lines[2], R"([0,"i","pasted two\nlines\n"])");
    EXPECT_EQ(lines[3], "[0,\"i\",\"" + std::string(4097, 'k') + "\"]");
    EXPECT_EQ(lines[4], R"([0,"o","$ "])");
}

TEST(TeamRecorder, TheSizeLimitStopsTheRecordingAfterTheChunkThatReachesIt)
{
    RecorderFixture f;
    f.audit = R"("enabled":true,"epoch":3,"keyId":"k3","recordSessions":true,"maxRecordingMb":0)";
    f.policy->refresh();
    auto recorder = f.begin();
    int changes = 0;
    recorder->setOnChange([&] { ++changes; });
    // Output that does not compress: hex of random bytes in lines.
    for (int i = 0; i < 12 && recorder->state() == TeamRecordingState::Recording; ++i) {
        std::string block;
        for (int j = 0; j < 2000; ++j)
            block += TeamCrypto::hex(TeamCrypto::secureRandom(64)) + "\n";
        recorder->output(block);
    }
    EXPECT_EQ(recorder->state(), TeamRecordingState::Stopped);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(recorder->note(), "The recording reached the size limit your organisation set, so it stopped here.");
    EXPECT_EQ(fileText(recorder->folder() / "end.json"), R"({"status":"closed"})");
    int64_t total = 0;
    for (int n = 0; n < recorder->chunks(); ++n)
        total += static_cast<int64_t>(fs::file_size(recorder->folder() / (std::to_string(n) + ".bin")));
    EXPECT_GE(total, 1'048'576);
    EXPECT_LT(total - static_cast<int64_t>(fs::file_size(recorder->folder() /
                                                         (std::to_string(recorder->chunks() - 1) + ".bin"))),
              1'048'576);
    const int64_t chunks = recorder->chunks();
    recorder->output("more\n");
    recorder->end(TeamRecorder::Ending::Closed);
    EXPECT_EQ(recorder->chunks(), chunks);
    EXPECT_EQ(changes, 1);
}

TEST(TeamRecorder, BeginsOnlyWhenTheOrganisationRecords)
{
    struct Case { const char* name; std::string audit; bool begins; };
    const Case cases[] = {
        {"recording on", R"("enabled":true,"epoch":3,"keyId":"k3","recordSessions":true)", true},
        {"recording off", R"("enabled":true,"epoch":3,"keyId":"k3","recordSessions":false)", false},
        {"audit off", R"("enabled":false,"epoch":3,"keyId":"k3","recordSessions":true)", false},
        {"no epoch", R"("enabled":true,"epoch":0,"keyId":"k3","recordSessions":true)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecorderFixture f;
        f.audit = c.audit;
        f.policy->refresh();
        EXPECT_EQ(f.begin() != nullptr, c.begins);
        EXPECT_EQ(fs::exists(f.spool / Org.compact()), c.begins);
    }
    RecorderFixture unreadable;
    unreadable.api->onPolicyGet = [](const Guid&, const std::optional<std::string>&) {
        return JSONValue::parse("{\"status\":\"ok\",\"orgId\":\"" + Org.description()
                                + "\",\"audit\":{\"enabled\":true,\"epoch\":1,\"keyId\":\"k\",\"recordSessions\":true,"
                                  "\"publicKey\":\"AAAA\"}}");
    };
    // Another person's first policy here, so the key it names is the one pinned for them.
    unreadable.policy = std::make_shared<TeamPolicyService>(unreadable.api, unreadable.home.store, Guid::random(), Org);
    unreadable.policy->refresh();
    EXPECT_EQ(unreadable.begin(), nullptr);
    RecorderFixture blocked;
    std::ofstream(blocked.spool) << "a file where the spool should be";
    EXPECT_EQ(blocked.begin(), nullptr);
    // A session that ends at once leaves the header alone in chunk 0.
    RecorderFixture quiet;
    auto recorder = quiet.begin("");
    recorder->end(TeamRecorder::Ending::Closed);
    EXPECT_EQ(chunksOf(*recorder), std::vector<std::string>{R"({"v":1,"type":"ostrel-rec","cols":80,"rows":24,)"
                                                            R"("startedAt":"2023-11-14T22:13:20Z","term":"xterm-256color",)"
                                                            R"("host":""})" "\n"});
    EXPECT_EQ(TeamRecorder::utc(dateFromSeconds(T0 + 0.999)), "2023-11-14T22:13:20Z");
}
