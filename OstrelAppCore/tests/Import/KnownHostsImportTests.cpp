#include "OstrelAppCore/Import/KnownHostsImport.h"

#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/tests/WorkspaceFixture.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelVault/VaultStore.h"

#include "testsupport/Command.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace ostrel;
using namespace ostrel::core;
namespace ts = ostrel::testsupport;

namespace {

// An SSH string of the algorithm name, then some key material.
Bytes blob(const std::string& type, const std::string& material = "material")
{
    Bytes out{0, 0, 0, static_cast<uint8_t>(type.size())};
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), material.begin(), material.end());
    return out;
}

std::string line(const std::string& hosts, const std::string& type, const Bytes& key)
{
    return hosts + " " + type + " " + platform::Crypto::base64(key);
}

HostKeyCheckFunction allNew()
{
    return [](const std::string&, int64_t, const std::string&, const std::string&) { return HostKeyCheck{}; };
}

} // namespace

TEST(KnownHostsImport, CandidatesFromPlainLines)
{
    const Bytes ed = blob("ssh-ed25519");
    const auto entries = sessions::KnownHostsParser::parse(
        line("*.corp,!bad,,[h]:2222,[h],[h]:0,[h]:70000,[h,[]:22,[p]:+2200", "ssh-ed25519", ed) + "\n"
        + line("host1", "ssh-ed25519", ed) + "\n" + line("HOST1", "ssh-ed25519", blob("ssh-ed25519", "other")) + "\n"
        + line("host1", "ssh-rsa", blob("ssh-ed25519", "x")) + "\n" + line("@revoked host9", "ssh-ed25519", ed) + "\n"
        + line("short", "ssh-dss", Bytes{0, 0, 0, 0, 1}) + "\n");
    const auto candidates = KnownHostsImport::candidates(entries, {}, allNew());
    std::vector<std::string> ids;
    for (const auto& c : candidates)
        ids.push_back(c.id());
    EXPECT_EQ(ids, (std::vector<std::string>{"h|2222|ssh-ed25519", "[h|22|ssh-ed25519", "p|2200|ssh-ed25519",
                                             "host1|22|ssh-ed25519", "short|22|ssh-dss"}));
    EXPECT_EQ(candidates[0].address(), "h:2222");
    EXPECT_EQ(candidates[3].address(), "host1");
    EXPECT_EQ(candidates[3].fingerprint, sessions::KnownHostEntry{.keyBytes = ed}.fingerprintSha256());
    EXPECT_EQ(KnownHostsImport::keyType(blob("ssh-ed25519"), "ssh-rsa"), "ssh-ed25519");
    EXPECT_EQ(KnownHostsImport::keyType(Bytes{0, 0, 0, 9, 'a'}, "fallback"), "fallback");
    EXPECT_EQ(KnownHostsImport::keyType(Bytes{0, 0, 0, 1, 0xff}, "fallback"), "fallback");
}

TEST(KnownHostsImport, StatesAndTrusting)
{
    core::testing::VaultHome home;
    Workspace& ws = *home.ws;
    const Bytes a = blob("ssh-ed25519", "a");
    const Bytes b = blob("ssh-ed25519", "b");
    const std::string fa = sessions::KnownHostEntry{.keyBytes = a}.fingerprintSha256();
    const std::string fb = sessions::KnownHostEntry{.keyBytes = b}.fingerprintSha256();
    ws.trustHostKey("same", 22, "ssh-ed25519", fa);
    ws.trustHostKey("changed", 22, "ssh-ed25519", fb);
    const auto entries = sessions::KnownHostsParser::parse(line("same,changed,fresh", "ssh-ed25519", a));
    // The vault's own check, and the import's, which finds a host's keys by its name: they agree
    // on every line below.
    const auto check = [&](const std::string& host, int64_t port, const std::string& type, const std::string& fingerprint) {
        const HostKeyCheck byVault = ws.checkHostKey(host, port, type, fingerprint);
        const HostKeyCheck byName = KnownHostsImport::checkAgainst(ws.session().vault()->data()->knownHosts)(
            host, port, type, fingerprint);
        EXPECT_EQ(byName, byVault) << host << " " << port << " " << type;
        return byVault;
    };
    const auto candidates = KnownHostsImport::candidates(entries, {}, check);
    ASSERT_EQ(candidates.size(), 3u);
    EXPECT_TRUE(candidates[0].isTrusted());
    EXPECT_EQ(candidates[1].state, KnownHostCandidate::State(KnownHostCandidate::Differs{fb}));
    EXPECT_TRUE(candidates[2].isNew());
    const auto noPrevious = KnownHostsImport::candidates(
        entries, {}, [](const std::string&, int64_t, const std::string&, const std::string&) {
            return HostKeyCheck{HostKeyVerdict::Changed, std::nullopt};
        });
    EXPECT_EQ(noPrevious[0].state, KnownHostCandidate::State(KnownHostCandidate::Differs{""}));

    // A second key type for a host the vault trusts is no new key: it differs, naming the type
    // the vault holds, and is never ticked with the new ones.
    ws.trustHostKey("srv", 22, "ssh-ed25519", fa);
    const auto second = KnownHostsImport::candidates(
        sessions::KnownHostsParser::parse(line("srv", "ssh-rsa", blob("ssh-rsa", "r"))), {}, check);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].state, KnownHostCandidate::State(KnownHostCandidate::Differs{fa, "ssh-ed25519"}));
    EXPECT_EQ(ws.knownHostKeyTypes("srv", 22), std::vector<std::string>{"ssh-ed25519"});
    EXPECT_TRUE(ws.knownHostKeyTypes("srv", 2222).empty());
    check("srv", 2222, "ssh-ed25519", fa);
    check("SRV", 22, "ssh-ed25519", fa);

    // One letter-case rule on both sides: a line in capitals for a host whose key changed is
    // that host, so the change shows.
    const auto capitals = KnownHostsImport::candidates(
        sessions::KnownHostsParser::parse(line("CHANGED", "ssh-ed25519", a) + "\n" + line("changed", "ssh-ed25519", a)), {},
        check);
    ASSERT_EQ(capitals.size(), 1u);
    EXPECT_EQ(capitals[0].state, KnownHostCandidate::State(KnownHostCandidate::Differs{fb}));
    EXPECT_EQ(ws.checkHostKey("SAME", 22, "ssh-ed25519", fa).verdict, HostKeyVerdict::Trusted);

    EXPECT_EQ(KnownHostsImport::run(candidates, ws), 2);
    EXPECT_EQ(ws.checkHostKey("changed", 22, "ssh-ed25519", fa).verdict, HostKeyVerdict::Trusted);
    EXPECT_EQ(ws.checkHostKey("fresh", 22, "ssh-ed25519", fa).verdict, HostKeyVerdict::Trusted);
    core::testing::VaultHome none(std::nullopt, "owner", false);
    EXPECT_EQ(KnownHostsImport::run(candidates, *none.ws), 0) << "with no vault nothing is trusted";
}

// Hashed lines made by ssh-keygen -H can only be matched against the saved hosts.
TEST(KnownHostsImport, HashedLinesMatchSavedHosts)
{
    ts::TempDir dir;
    const std::string path = (dir / "known_hosts").string();
    std::ofstream(path) << line("web.example", "ssh-ed25519", blob("ssh-ed25519")) << "\n"
                        << line("[db.example]:2222", "ssh-ed25519", blob("ssh-ed25519", "db")) << "\n";
    ASSERT_EQ(ts::runCommand("ssh-keygen -H -f " + ts::shellQuote(path) + " >/dev/null 2>&1").exitCode, 0);
    const auto entries = KnownHostsImport::read(path);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].isHashed());
    EXPECT_TRUE(KnownHostsImport::candidates(entries, {}, allNew()).empty());
    const auto candidates = KnownHostsImport::candidates(
        entries, {{"db.example", 22}, {"web.example", 22}, {"db.example", 2222}, {"other", 22}}, allNew());
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].id(), "web.example|22|ssh-ed25519");
    EXPECT_EQ(candidates[1].id(), "db.example|2222|ssh-ed25519");
    EXPECT_TRUE(KnownHostsImport::read((dir / "missing").string()).empty());
    platform::CancelSource cancelled;
    cancelled.cancel();
    EXPECT_THROW(KnownHostsImport::read(path, cancelled.token()), CancelledError);
    EXPECT_THROW(KnownHostsImport::candidates(entries, {{"web.example", 22}}, allNew(), cancelled.token()), CancelledError);
}
