// The recording upload pump over a scripted backend (every row of its table of answers, an
// offline failure and the resume, a recording that ends while a chunk uploads) and once
// against the stand-in of the hosted backend, with what it stored read back.

#include "OstrelAppCore/Team/TeamRecordingPump.h"

#include "OstrelAppCore/Team/TeamPolicyService.h"
#include "OstrelAppCore/Team/TeamRecorder.h"
#include "OstrelAppCore/Team/TeamCrypto.h"
#include "OstrelData/SupabaseClient.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Files.h"

#include "TeamFixtures.h"
#include "testsupport/Backend.h"

#include <gtest/gtest.h>

#include <future>

using namespace ostrel;
using namespace ostrel::core;
using namespace ostrel::core::testing;
using data::Guid;
using data::JSONValue;
namespace fs = std::filesystem;
namespace Files = platform::Files;

namespace {

const Guid Org = *Guid::parse("b1b1b1b1-1111-4222-8333-444444444444");

struct PumpFixture {
    TeamHome home;
    fs::path spool = home.folder.path() / "team-rec";
    std::shared_ptr<ScriptedTeamApi> api = std::make_shared<ScriptedTeamApi>();
    std::set<Guid> live;
    TeamRecordingPump pump{api, spool, Org, [this](const Guid& id) { return live.count(id) > 0; }};

    // A recording folder as the recorder leaves it: its start, the given chunks, and "end.json"
    // with `status` when given.
    Guid recording(const std::vector<int>& chunks, std::optional<std::string> status = "{\"status\":\"closed\"}",
                   const std::string& name = "")
    {
        const Guid id = Guid::random();
        const fs::path folder = spool / Org.compact() / (name.empty() ? id.compact() : name);
        Files::ensureFolder(folder);
        Files::writeAtomic(folder / "start.json",
                           TeamRecordingStart{id, Org, Guid::random(), std::nullopt, 1, "{}", "2023-11-14T22:13:20Z"}
                               .json()
                               .text());
        for (int n : chunks)
            Files::writeAtomic(folder / (std::to_string(n) + ".bin"), "chunk " + std::to_string(n));
        if (status)
            Files::writeAtomic(folder / "end.json", *status);
        return id;
    }
    fs::path folderOf(const Guid& id) { return spool / Org.compact() / id.compact(); }
    std::vector<std::string> callsFor(const Guid& id)
    {
        std::vector<std::string> out;
        for (const auto& call : api->calls())
            if (call.find(id.description()) != std::string::npos)
                out.push_back(call.substr(0, call.find(' ')) + call.substr(call.find(id.description()) + 36));
        return out;
    }
};

} // namespace

TEST(TeamRecordingPump, DeliversFinishedLiveAndAbandonedRecordings)
{
    PumpFixture f;
    EXPECT_EQ(f.pump.pump(), 0);   // no spool folder yet
    EXPECT_EQ(f.pump.waiting(), 0);
    EXPECT_TRUE(f.api->calls().empty());

    const Guid finished = f.recording({0, 1, 3});
    const Guid live = f.recording({0, 1}, std::nullopt);
    f.live.insert(live);
    const Guid abandoned = f.recording({0}, std::nullopt);
    Files::ensureFolder(f.spool / Org.compact() / "stray-folder");
    Files::writeAtomic(f.spool / Org.compact() / "stray-file", "x");
    // Folders without their start yet: one a recorder is beginning, one nobody records.
    const Guid beginning = Guid::random();
    f.live.insert(beginning);
    Files::ensureFolder(f.folderOf(beginning));
    const Guid leftOver = Guid::random();
    Files::ensureFolder(f.folderOf(leftOver));
    EXPECT_EQ(f.pump.waiting(), 7);

    EXPECT_EQ(f.pump.pump(), 6);
    EXPECT_EQ(f.callsFor(finished),
              (std::vector<std::string>{"startRecording", "uploadChunk 0", "addChunkRow 0 7", "uploadChunk 1",
                                        "addChunkRow 1 7", "uploadChunk 3", "addChunkRow 3 7", "closeRecording closed"}));
    EXPECT_FALSE(fs::exists(f.folderOf(finished)));
    EXPECT_EQ(f.callsFor(live), (std::vector<std::string>{"startRecording", "uploadChunk 0", "addChunkRow 0 7",
                                                          "uploadChunk 1", "addChunkRow 1 7"}));
    EXPECT_EQ(*Files::readText(f.folderOf(live) / "progress.json"), R"({"started":true,"next":2})");
    EXPECT_EQ(f.callsFor(abandoned), (std::vector<std::string>{"startRecording", "uploadChunk 0", "addChunkRow 0 7",
                                                               "closeRecording aborted"}));
    EXPECT_FALSE(fs::exists(f.folderOf(abandoned)));
    EXPECT_TRUE(f.callsFor(beginning).empty());
    EXPECT_TRUE(fs::exists(f.folderOf(beginning)));
    EXPECT_FALSE(fs::exists(f.folderOf(leftOver)));
    EXPECT_EQ(f.pump.waiting(), 2);   // the live recording and the one being begun; the strays are gone
    fs::remove_all(f.folderOf(beginning));

    // The live recording goes on and then ends: the next pass sends only what is new.
    Files::writeAtomic(f.folderOf(live) / "2.bin", "chunk 2");
    Files::writeAtomic(f.folderOf(live) / "end.json", "not json");
    f.api->onStartRecording = [](const TeamRecordingStart&) { ADD_FAILURE() << "started twice"; };
    EXPECT_EQ(f.pump.pump(), 1);
    EXPECT_EQ(f.callsFor(live).back(), "closeRecording closed");
    EXPECT_FALSE(fs::exists(f.folderOf(live)));

    TeamRecordingPump::deleteAll(f.spool, Org);
    EXPECT_FALSE(fs::exists(f.spool / Org.compact()));
}

TEST(TeamRecordingPump, AnOfflineFailureEndsThePassAndTheNextResumes)
{
    PumpFixture f;
    const Guid first = f.recording({0});
    const Guid second = f.recording({0, 1, 2, 3, 4});
    int uploads = 0;
    f.api->onUploadChunk = [&](const Guid&, const Guid& recording, int64_t, ByteView) {
        if (recording == second && ++uploads == 2)
            throw offlineError();
    };
    EXPECT_EQ(f.pump.pump(), 2);   // the first recording's chunk and the second's chunk 0
    EXPECT_FALSE(fs::exists(f.folderOf(first)));
    EXPECT_EQ(*Files::readText(f.folderOf(second) / "progress.json"), R"({"started":true,"next":1})");
    f.api->onUploadChunk = nullptr;
    EXPECT_EQ(f.pump.pump(), 4);
    const auto calls = f.callsFor(second);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "startRecording"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "uploadChunk 1"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "uploadChunk 0"), 1);
    EXPECT_FALSE(fs::exists(f.folderOf(second)));
}

TEST(TeamRecordingPump, TheBackendsAnswers)
{
    struct Case {
        const char* name;
        std::function<void(ScriptedTeamApi&)> script;
        int64_t delivered;
        bool folderKept;
        std::vector<std::string> calls;
    };
    const auto failStart = [](data::SupabaseError error) {
        return [error](ScriptedTeamApi& api) { api.onStartRecording = [error](const TeamRecordingStart&) { throw error; }; };
    };
    const auto failChunk = [](data::SupabaseError error) {
        return [error](ScriptedTeamApi& api) {
            api.onUploadChunk = [error](const Guid&, const Guid&, int64_t, ByteView) { throw error; };
        };
    };
    const auto failRow = [](data::SupabaseError error) {
        return [error](ScriptedTeamApi& api) {
            api.onAddChunkRow = [error](const Guid&, int64_t, int64_t) { throw error; };
        };
    };
    const auto failClose = [](data::SupabaseError error) {
        return [error](ScriptedTeamApi& api) {
            api.onCloseRecording = [error](const Guid&, const std::string& status) {
                if (status == "closed")
                    throw error;
            };
        };
    };
    const std::vector<std::string> all = {"startRecording", "uploadChunk 0", "addChunkRow 0 7", "closeRecording closed"};
    const Case cases[] = {
        {"recording disabled", failStart(refusal("recording_disabled")), 0, false, {"startRecording"}},
        {"already started", failStart(refusal("duplicate key", 409)), 1, false, all},
        {"start refused", failStart(refusal("permission denied", 403)), 0, true, {"startRecording"}},
        {"chunk exists (409)", failChunk(refusal("x", 409)), 1, false, all},
        {"chunk exists (words)", failChunk(refusal("The resource Already Exists", 400)), 1, false, all},
        {"chunk duplicate", failChunk(refusal("duplicate", 400)), 1, false, all},
        {"chunk too large", failChunk(refusal("recording_too_large")), 0, false,
         {"startRecording", "uploadChunk 0", "closeRecording aborted"}},
        {"storage full", failChunk(refusal("storage_full")), 0, false,
         {"startRecording", "uploadChunk 0", "closeRecording aborted"}},
        {"chunk row exists", failRow(refusal("x", 409)), 1, false, all},
        {"chunk row conflict", failRow(refusal("conflict")), 1, false, all},
        {"chunk row closed", failRow(refusal("recording_closed")), 0, false,
         {"startRecording", "uploadChunk 0", "addChunkRow 0 7", "closeRecording aborted"}},
        {"close: not open", failClose(refusal("recording_not_open")), 1, false, all},
        {"close: closed", failClose(refusal("recording_closed")), 1, false, all},
        {"close: not found", failClose(refusal("not_found")), 1, false, all},
        {"close: too large", failClose(refusal("recording_too_large")), 1, false,
         {"startRecording", "uploadChunk 0", "addChunkRow 0 7", "closeRecording closed", "closeRecording aborted"}},
        {"close: server trouble", failClose(refusal("busy", 503)), 1, true, all},
        {"not the backend's error", [](ScriptedTeamApi& api) {
             api.onUploadChunk = [](const Guid&, const Guid&, int64_t, ByteView) { throw std::runtime_error("odd"); };
         }, 0, true, {"startRecording", "uploadChunk 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PumpFixture f;
        c.script(*f.api);
        const Guid id = f.recording({0});
        EXPECT_EQ(f.pump.pump(), c.delivered);
        EXPECT_EQ(fs::exists(f.folderOf(id)), c.folderKept);
        EXPECT_EQ(f.callsFor(id), c.calls);
    }
}

TEST(TeamRecordingPump, ARecordingThatEndsDuringAPassIsClosedByTheNext)
{
    PumpFixture f;
    const Guid id = f.recording({0}, std::nullopt);
    f.live.insert(id);
    // The recorder writes its last chunk and "end.json" while chunk 0 is uploading.
    f.api->onUploadChunk = [&](const Guid&, const Guid&, int64_t index, ByteView) {
        if (index == 0) {
            Files::writeAtomic(f.folderOf(id) / "1.bin", "chunk 1");
            Files::writeAtomic(f.folderOf(id) / "end.json", "{\"status\":\"closed\"}");
            f.live.erase(id);
        }
    };
    EXPECT_EQ(f.pump.pump(), 1);
    EXPECT_TRUE(fs::exists(f.folderOf(id)));
    EXPECT_EQ(f.callsFor(id).back(), "addChunkRow 0 7");
    EXPECT_EQ(f.pump.pump(), 1);
    EXPECT_EQ(f.callsFor(id), (std::vector<std::string>{"startRecording", "uploadChunk 0", "addChunkRow 0 7",
                                                        "uploadChunk 1", "addChunkRow 1 7", "closeRecording closed"}));
    EXPECT_FALSE(fs::exists(f.folderOf(id)));
}

TEST(TeamRecordingPump, OldestFirstAndOnePassAtATime)
{
    PumpFixture f;
    const Guid older = f.recording({0}, "{\"status\":\"closed\"}", "zzz");
    const Guid newer = f.recording({0}, "{\"status\":\"closed\"}", "aaa");
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::vector<Guid> order;
    f.api->onStartRecording = [&](const TeamRecordingStart& start) {
        order.push_back(start.id);
        if (order.size() == 1) {
            entered.set_value();
            released.wait();
        }
    };
    auto first = std::async(std::launch::async, [&] { return f.pump.pump(); });
    entered.get_future().wait();
    EXPECT_EQ(f.pump.pump(), 0);
    release.set_value();
    EXPECT_EQ(first.get(), 2);
    EXPECT_EQ(order, (std::vector<Guid>{older, newer}));
}

TEST(TeamRecordingPump, ARealRecordingReachesTheBackend)
{
    testsupport::Backend backend;
    auto client = std::make_shared<data::SupabaseClient>(data::SupabaseConfig(backend.url(), backend.publishableKey()));
    const auto answer = client->send("POST", "/auth/v1/signup",
                                     JSONValue::obj({{"email", "ann@example.test"}, {"password", "correct horse"}}));
    const auto session = client->setSession(data::SupabaseClient::parseSession(*answer));
    const std::string org = client->rpc("create_org", JSONValue::obj({{"p_name", "Acme"}}))->find("id")->stringValue().value();
    const auto key = TeamCrypto::generateRsaKeyPair();
    backend.sql("insert into public.team_settings (org_id, audit_enabled, record_sessions) values (%s, true, true)",
                "[\"" + org + "\"]");
    backend.sql("insert into public.team_audit_keys (org_id, epoch, key_id, public_key) values (%s, 1, 'k1', %s)",
                "[\"" + org + "\",\"" + key.spki + "\"]");

    TeamHome home;
    auto api = std::make_shared<SupabaseTeamApi>(client);
    TeamPolicyService policy(api, home.store, *Guid::parse(session.user.id), *Guid::parse(org));
    ASSERT_TRUE(policy.refresh());
    const fs::path spool = home.folder.path() / "team-rec";
    auto recorder = TeamRecorder::begin(policy, spool, Guid::random(), Guid::random(), "db1", 80, 24);
    ASSERT_TRUE(recorder);
    std::string block;
    for (int i = 0; i < 4000; ++i)
        block += TeamCrypto::hex(TeamCrypto::secureRandom(40)) + "\n";
    recorder->output(block);
    recorder->output("$ exit\n");
    recorder->end(TeamRecorder::Ending::Closed);
    ASSERT_EQ(recorder->chunks(), 2);
    std::vector<Bytes> files;
    for (int n = 0; n < 2; ++n)
        files.push_back(*Files::read(recorder->folder() / (std::to_string(n) + ".bin")));

    TeamRecordingPump pump(api, spool, *Guid::parse(org));
    EXPECT_EQ(pump.pump(), 2);
    EXPECT_EQ(pump.waiting(), 0);
    const std::string id = recorder->id().description();
    const JSONValue row = JSONValue::parse(backend.sql("select status, wrapped_key from public.team_recordings where id = %s",
                                                       "[\"" + id + "\"]"));
    ASSERT_EQ(row.arrayValue()->size(), 1u);
    EXPECT_EQ(row.arrayValue()->front().find("status")->stringValue(), "closed");
    const JSONValue chunks = JSONValue::parse(backend.sql(
        "select idx, size_bytes from public.team_recording_chunks where recording_id = %s order by idx", "[\"" + id + "\"]"));
    ASSERT_EQ(chunks.arrayValue()->size(), 2u);
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ((*chunks.arrayValue())[static_cast<size_t>(n)].find("size_bytes")->intValue(),
                  static_cast<int64_t>(files[static_cast<size_t>(n)].size()));
        const JSONValue object = JSONValue::parse(backend.sql(
            "select data from storage.objects where bucket_id = 'team-recordings' and name = %s",
            "[\"" + SupabaseTeamApi::chunkPath(*Guid::parse(org), recorder->id(), n) + "\"]"));
        ASSERT_EQ(object.arrayValue()->size(), 1u);
        EXPECT_EQ(object.arrayValue()->front().find("data")->stringValue(),
                  platform::Crypto::base64(files[static_cast<size_t>(n)]));
    }
    // The stored chunk opens with the organisation's key.
    const Bytes dek = TeamCrypto::openKey(TeamEnvelope::parse(*row.arrayValue()->front().find("wrapped_key")->stringValue()),
                                          key.pkcs8);
    const Bytes plain = TeamCrypto::gunzip(TeamCrypto::decryptChunk(dek, *Guid::parse(org), recorder->id(), 1, files[1]),
                                           1 << 20);
    EXPECT_TRUE(toString(plain).ends_with(R"(,"o","$ exit\n"])" "\n")) << toString(plain);
}
