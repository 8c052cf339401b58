// The scanner model over a real vault, with an injected list of networks and a scripted scan
// that delivers hits and progress from its own thread (and, for late deliveries, after it has
// returned).

#include "OstrelAppCore/Scanner/ScannerModel.h"

#include "OstrelAppCore/Scanner/DemoScan.h"
#include "OstrelAppCore/tests/WorkspaceFixture.h"
#include "OstrelPlatform/MainQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;
using sessions::ScanAddress;
using sessions::ScanHit;
using sessions::ScanProgress;
using sessions::LanScanner::HitsCallback;
using sessions::LanScanner::ProgressCallback;

ScanHit hit(const char* address, int64_t port, std::optional<std::string> name = std::nullopt,
            std::optional<std::string> fingerprint = std::nullopt)
{
    ScanHit h;
    h.address = *ScanAddress::parse(address);
    h.port = port;
    h.banner = "SSH-2.0-OpenSSH_9.6";
    h.system = "OpenSSH (Linux, macOS or similar)";
    h.hostName = std::move(name);
    if (fingerprint) {
        h.keyType = "ssh-ed25519";
        h.fingerprint = fingerprint;
    }
    return h;
}

// A scan that runs the steps the test queues, on the model's worker thread, until told to end.
class ScriptedScan {
public:
    ScannerModel::Scan function()
    {
        return [this](const std::vector<ScanAddress>& addresses, const std::vector<int>& ports, HitsCallback onHits,
                      ProgressCallback onProgress, const platform::CancelToken& cancel) {
            struct Running {
                std::atomic<int>& count;
                explicit Running(std::atomic<int>& c) : count(c) { ++count; }
                ~Running() { --count; }
            } running(m_running);
            {
                std::lock_guard lock(m_lock);
                m_addresses = addresses;
                m_ports = ports;
                m_onHits = onHits;
                m_onProgress = onProgress;
            }
            for (;;) {
                std::function<bool()> step;
                {
                    std::unique_lock lock(m_lock);
                    if (!m_wake.wait(lock, cancel.stopToken(), [&] { return !m_steps.empty(); }))
                        throw CancelledError("The operation was cancelled.");
                    step = std::move(m_steps.front());
                    m_steps.pop_front();
                }
                if (!step())
                    return;
            }
        };
    }
    void hits(std::vector<ScanHit> hits)
    {
        push([this, hits] {
            m_onHits(hits);
            return true;
        });
    }
    void progress(ScanProgress p)
    {
        push([this, p] {
            m_onProgress(p);
            return true;
        });
    }
    void end()
    {
        push([] { return false; });
    }
    void fail()
    {
        push([]() -> bool { throw std::runtime_error("the engine broke"); });
    }
    // A delivery from outside the scan, after it has returned.
    void lateProgress(ScanProgress p) { m_onProgress(p); }
    void lateHits(std::vector<ScanHit> hits) { m_onHits(std::move(hits)); }
    bool running() const { return m_running > 0; }
    std::vector<ScanAddress> addresses()
    {
        std::lock_guard lock(m_lock);
        return m_addresses;
    }

private:
    void push(std::function<bool()> step)
    {
        {
            std::lock_guard lock(m_lock);
            m_steps.push_back(std::move(step));
        }
        m_wake.notify_all();
    }
    std::mutex m_lock;              // guards everything below
    std::condition_variable_any m_wake;
    std::deque<std::function<bool()>> m_steps;
    std::vector<ScanAddress> m_addresses;
    std::vector<int> m_ports;
    HitsCallback m_onHits;
    ProgressCallback m_onProgress;
    std::atomic<int> m_running{0};
};

class ScannerModelTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (model)
            model->stop();
    }
    std::shared_ptr<ScannerModel> make()
    {
        model = ScannerModel::make(workspace, [this] { return networks; }, scripted.function());
        return model;
    }
    // Waits for everything the scan delivered to be drained on this thread.
    void settle(const std::function<bool()>& done)
    {
        ASSERT_TRUE(MainQueue::runUntil(done, 10s));
        MainQueue::drain();
    }
    void scanWith(std::vector<ScanHit> hits, bool end = true)
    {
        model->startOrStop();
        ASSERT_TRUE(model->scanning()) << model->message();
        scripted.hits(std::move(hits));
        if (end) {
            scripted.end();
            settle([&] { return !model->scanning(); });
        }
    }
    void saveClient(const std::string& host, std::optional<int64_t> port, const std::string& protocol = "ssh")
    {
        ClientDraft draft;
        draft.name = host;
        draft.protocolName = protocol;
        draft.host = host;
        draft.port = port;
        workspace->saveClient(draft);
    }

    testing::VaultHome home;
    std::shared_ptr<Workspace> workspace{std::shared_ptr<Workspace>(), home.ws.get()};
    std::vector<std::string> networks{"192.168.1.0/24", "10.0.0.0/24"};
    ScriptedScan scripted;
    std::shared_ptr<ScannerModel> model;
};

TEST_F(ScannerModelTest, StartsWithTheProposedScopeAndDefaults)
{
    make();
    EXPECT_EQ(model->scope(), "192.168.1.0/24, 10.0.0.0/24");
    EXPECT_EQ(model->ports(), "22");
    EXPECT_TRUE(model->trustKeys());
    EXPECT_EQ(model->scanTitle(), "Scan");
    EXPECT_EQ(model->addTitle(), "Add selected to vault");
    EXPECT_EQ(model->emptyText(), "Nothing scanned yet. Press Scan.");
    EXPECT_EQ(model->folderChoice(), "__scanned");
    EXPECT_FALSE(model->allTicked());

    const auto scanned = workspace->addFolder("Scanned", std::nullopt);
    workspace->addFolder("scanned", std::nullopt);
    make();
    EXPECT_EQ(model->folderChoice(), scanned.id.description());
    const auto items = model->folderItems();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0], (FolderItem{"No folder", ""}));
    EXPECT_EQ(items[1], (FolderItem{"New folder: Scanned", "__scanned"}));
    EXPECT_EQ(items[2], (FolderItem{"Scanned", scanned.id.description()}));
}

TEST_F(ScannerModelTest, RefreshesTheScopeOnlyWhileUnedited)
{
    make();
    networks = {"172.16.0.0/24"};
    model->refreshNetworks();
    EXPECT_EQ(model->scope(), "172.16.0.0/24");
    model->setScope("10.0.0.5");
    networks = {"192.168.9.0/24"};
    model->refreshNetworks();
    EXPECT_EQ(model->scope(), "10.0.0.5");

    model->setScope("172.16.0.0/24");       // back to the proposal: it counts as unedited again
    model->startOrStop();
    ASSERT_TRUE(model->scanning());
    model->refreshNetworks();
    EXPECT_EQ(model->scope(), "172.16.0.0/24") << "never while scanning";
    model->stop();
    model->refreshNetworks();
    EXPECT_EQ(model->scope(), "192.168.9.0/24");
}

TEST_F(ScannerModelTest, WritesTheStartLiveAndSummaryLines)
{
    make();
    struct Case {
        const char* scope;
        const char* start;
    };
    for (const auto& c : {Case{"10.0.0.7", "Scanning 1 address\xE2\x80\xA6"},
                          Case{"10.0.0.0/19, 10.0.32.1, 10.0.32.2", "Scanning 8,192 addresses\xE2\x80\xA6"}}) {
        SCOPED_TRACE(c.scope);
        model->setScope(c.scope);
        model->startOrStop();
        EXPECT_EQ(model->progressText(), c.start);
        EXPECT_EQ(model->scanTitle(), "Stop");
        EXPECT_EQ(model->emptyText(), "");
        model->stop();
    }
    EXPECT_EQ(model->progressText(), "Stopped. 0 SSH servers found among 8,192 addresses.");
    EXPECT_EQ(model->scanTitle(), "Scan again");
    EXPECT_EQ(model->emptyText(), "") << "a stopped scan says nothing about the network";

    model->setScope("10.0.0.7");
    model->startOrStop();
    scripted.progress({1024, 8192, 3});
    settle([&] { return model->fraction() > 0; });
    EXPECT_DOUBLE_EQ(model->fraction(), 0.125);
    EXPECT_EQ(model->progressText(), "Scanned 1,024 of 8,192  \xC2\xB7  3 SSH servers found");
    scripted.progress({0, 0, 1});
    settle([&] { return model->fraction() == 0; });
    EXPECT_EQ(model->progressText(), "Scanned 0 of 0  \xC2\xB7  1 SSH server found");
    scripted.hits({hit("10.0.0.7", 22)});
    scripted.end();
    settle([&] { return !model->scanning(); });
    EXPECT_EQ(model->progressText(), "Done. 1 SSH server found among 1 address.");

    scanWith({});
    EXPECT_EQ(model->progressText(), "Done. 0 SSH servers found among 1 address.");
    EXPECT_EQ(model->emptyText(),
              "No SSH servers answered. Check the network and port, and that the servers are switched on.");
    // A progress report after the summary changes neither the summary nor the fraction.
    const double fraction = model->fraction();
    scripted.lateProgress({1, 1, 0});
    MainQueue::drain();
    EXPECT_EQ(model->progressText(), "Done. 0 SSH servers found among 1 address.");
    EXPECT_EQ(model->fraction(), fraction);
}

TEST_F(ScannerModelTest, AFailedScanCountsAsStoppedAndKeepsItsRows)
{
    make();
    model->setScope("10.0.0.0/30");
    model->startOrStop();
    scripted.hits({hit("10.0.0.2", 22)});
    scripted.fail();
    settle([&] { return !model->scanning(); });
    ASSERT_EQ(model->rows().size(), 1u);
    EXPECT_EQ(model->progressText(), "Stopped. 1 SSH server found among 2 addresses.");
    EXPECT_EQ(model->message(), "") << "the failure's own text is not shown";
}

TEST_F(ScannerModelTest, RefusesBadTextButKeepsEarlierResults)
{
    make();
    model->setScope("10.0.0.0/30");
    scanWith({hit("10.0.0.1", 22)});
    const auto rows = model->rows();
    const auto summary = model->progressText();
    model->setPorts("22-");
    model->startOrStop();
    EXPECT_FALSE(model->scanning());
    EXPECT_EQ(model->message(), "\"22-\" isn't a port or port range.");
    EXPECT_TRUE(model->messageIsError());
    EXPECT_EQ(model->rows(), rows);
    EXPECT_EQ(model->progressText(), summary);
    model->setPorts("22");
    model->setScope("8.8.8.8");
    model->startOrStop();
    EXPECT_FALSE(model->scanning());
    EXPECT_EQ(model->message().rfind("8.8.8.8 isn't on a private network.", 0), 0u) << model->message();
}

TEST_F(ScannerModelTest, MergesOnceSortsAndMarksSavedServers)
{
    saveClient("192.168.1.9", std::nullopt);
    saveClient("192.168.1.30", 22, "telnet");
    saveClient("NAS.home", 2222);
    make();
    model->setScope("192.168.1.0/24");
    model->startOrStop();
    scripted.hits({hit("192.168.1.10", 2222), hit("192.168.1.10", 22, "first.home.lan"), hit("192.168.1.9", 2222)});
    scripted.hits({hit("192.168.1.10", 22, "second"), hit("192.168.1.9", 22), hit("192.168.1.30", 22),
                   hit("192.168.1.40", 2222, "nas.HOME")});
    scripted.end();
    settle([&] { return !model->scanning(); });

    std::vector<std::string> ids;
    for (const auto& row : model->rows())
        ids.push_back(row.id() + (row.saved ? " " + row.status : "") + (row.ticked ? " ticked" : ""));
    EXPECT_EQ(ids, (std::vector<std::string>{"192.168.1.9:22 Saved", "192.168.1.9:2222 ticked", "192.168.1.10:22 ticked",
                                             "192.168.1.10:2222 ticked", "192.168.1.30:22 ticked",
                                             "192.168.1.40:2222 Saved"}));
    EXPECT_EQ(model->rows()[2].name, "first") << "the first report of a server wins";
    EXPECT_EQ(model->rows()[3].name, "192.168.1.10");
    EXPECT_EQ(model->progressText(), "Done. 6 SSH servers found among 254 addresses.");

    // Saved rows ignore every change; select-all covers only the new ones.
    const auto saved = model->rows()[0];
    model->setTicked(saved.id(), true);
    model->setName(saved.id(), "other");
    model->addOne(saved.id());
    EXPECT_EQ(model->rows()[0], saved);
    EXPECT_TRUE(model->allTicked());
    model->setTicked("192.168.1.30:22", false);
    EXPECT_FALSE(model->allTicked());
    EXPECT_EQ(model->addTitle(), "Add 3 to vault");
    model->tickAll(false);
    EXPECT_EQ(model->addCount(), 0);
    EXPECT_FALSE(model->rows()[0].ticked);
    model->tickAll(true);
    EXPECT_EQ(model->addCount(), 4);
}

TEST_F(ScannerModelTest, RowTextsAndSuggestedNames)
{
    ScanRow row{hit("192.168.1.20", 22, std::nullopt, "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0"),
                "x"};
    EXPECT_EQ(row.id(), "192.168.1.20:22");
    EXPECT_EQ(row.keyText(), "ssh-ed25519  AAAAC3NzaC1lZDI1NT\xE2\x80\xA6");
    EXPECT_EQ(row.keyHelp(), "SHA256:AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0");
    row.hit.fingerprint = "short";
    row.hit.keyType.reset();
    EXPECT_EQ(row.keyText(), "  short\xE2\x80\xA6");
    row.hit.fingerprint.reset();
    EXPECT_EQ(row.keyText(), "not read");
    EXPECT_EQ(row.keyHelp(), "");
    row.hit.system = "";
    row.hit.banner = "SSH-2.0-Mystery SSH-2.0-x";
    EXPECT_EQ(row.systemText(), "Mystery x");

    EXPECT_EQ(ScannerModel::suggestName(hit("10.0.0.1", 22, "pi.home.lan")), "pi");
    EXPECT_EQ(ScannerModel::suggestName(hit("10.0.0.1", 22, "pi")), "pi");
    EXPECT_EQ(ScannerModel::suggestName(hit("10.0.0.1", 22, ".odd")), "");
    EXPECT_EQ(ScannerModel::suggestName(hit("10.0.0.1", 22, "")), "10.0.0.1");
    EXPECT_EQ(ScannerModel::suggestName(hit("10.0.0.1", 22)), "10.0.0.1");
}

TEST_F(ScannerModelTest, AddsClientsIntoOneScannedFolderAndTrustsKeys)
{
    make();
    model->setScope("10.0.0.0/28");
    scanWith({hit("10.0.0.1", 22, "alpha.lan", "F1xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"), hit("10.0.0.2", 2222),
              hit("10.0.0.3", 22, std::nullopt, "F3xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")});
    model->setName("10.0.0.2:2222", "  \t");
    model->setUsername("  pi\t");
    model->setTicked("10.0.0.3:22", false);
    model->addSelected();
    EXPECT_EQ(model->message(), "Added 2 clients to your vault and trusted 1 host key. Find them on the Clients page.");
    EXPECT_FALSE(model->messageIsError());
    const auto folders = workspace->folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].name, "Scanned");
    EXPECT_EQ(model->folderChoice(), folders[0].id.description());
    EXPECT_EQ(model->rows()[0].status, "Added");
    EXPECT_TRUE(model->rows()[0].saved);
    EXPECT_FALSE(model->rows()[0].ticked);

    model->setFolderChoice("__scanned");
    model->setUsername("   ");
    model->addOne("10.0.0.3:22");
    EXPECT_EQ(model->message(), "Added 1 client to your vault and trusted 1 host key. Find them on the Clients page.");
    EXPECT_EQ(workspace->folders().size(), 1u) << "the existing Scanned folder is used again";

    const auto data = home.flushedAndReopened();
    ASSERT_EQ(data->clients.size(), 3u);
    const auto& alpha = data->clients[0];
    EXPECT_EQ(alpha.name, "alpha");
    EXPECT_EQ(alpha.protocol, "ssh");
    EXPECT_EQ(alpha.host, "10.0.0.1");
    EXPECT_EQ(alpha.port, 22);
    EXPECT_EQ(alpha.username, "pi");
    EXPECT_EQ(alpha.folderId, folders[0].id);
    EXPECT_EQ(alpha.settings().auth, "ask");
    EXPECT_FALSE(alpha.credentialId);
    EXPECT_EQ(data->clients[1].name, "10.0.0.2");
    EXPECT_EQ(data->clients[1].port, 2222);
    EXPECT_EQ(data->clients[2].username, std::nullopt);
    EXPECT_EQ(data->knownHosts.size(), 2u);

    make();     // a later model sees the added clients as saved
    scanWith({hit("10.0.0.1", 22)});
    EXPECT_EQ(model->rows()[0].status, "Saved");
}

TEST_F(ScannerModelTest, WithoutKeysOrTrustNoKeyIsTrusted)
{
    make();
    model->setScope("10.0.0.0/30");
    scanWith({hit("10.0.0.1", 22), hit("10.0.0.2", 22, std::nullopt, "F2xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")});
    model->setFolderChoice("");
    model->setTrustKeys(false);
    model->addSelected();
    EXPECT_EQ(model->message(), "Added 2 clients to your vault. Find them on the Clients page.");
    EXPECT_TRUE(workspace->folders().empty());
    EXPECT_EQ(model->folderChoice(), "");
    EXPECT_TRUE(home.live().knownHosts.empty());
    model->addSelected();   // nothing ticked: nothing changes
    EXPECT_EQ(model->message(), "Added 2 clients to your vault. Find them on the Clients page.");
}

TEST_F(ScannerModelTest, AFailingSaveStopsTheAddWhereItFailed)
{
    make();
    model->setScope("10.0.0.0/29");
    scanWith({hit("10.0.0.1", 22), hit("10.0.0.2", 22), hit("10.0.0.3", 22), hit("10.0.0.4", 22), hit("10.0.0.5", 22)});
    model->setFolderChoice("");
    int saves = 0;
    std::optional<testing::UnwritableFolder> readOnly;
    home.ws->onChange([&] {
        if (++saves == 2)
            readOnly.emplace(home.path);
    });
    model->addSelected();
    readOnly.reset();
    ASSERT_TRUE(model->messageIsError());
    EXPECT_EQ(model->message().rfind("Added 2, then stopped: ", 0), 0u) << model->message();
    EXPECT_GT(model->message().size(), std::string("Added 2, then stopped: ").size());
    std::vector<std::string> states;
    for (const auto& row : model->rows())
        states.push_back(row.status + (row.ticked ? "ticked" : ""));
    EXPECT_EQ(states, (std::vector<std::string>{"Added", "Added", "ticked", "ticked", "ticked"}));
    EXPECT_EQ(workspace->clients().size(), 2u);
}

TEST_F(ScannerModelTest, IsNotKeptAliveByItsScan)
{
    make();
    model->startOrStop();
    const std::weak_ptr<ScannerModel> weak = model;
    scripted.hits({hit("10.0.0.1", 22)});
    settle([&] { return model->rows().size() == 1; });
    model.reset();      // cancels: the scan ends and its posted work finds no model
    EXPECT_TRUE(weak.expired());
    ASSERT_TRUE(MainQueue::runUntil([&] { return !scripted.running(); }, 10s));
    MainQueue::drain();
    scripted.lateHits({hit("10.0.0.2", 22)});
    MainQueue::drain();
}

TEST(DemoScanTest, ReportsTheMadeUpServersInTheDemoScopeWithProgress)
{
    std::vector<ScanHit> hits;
    std::vector<ScanProgress> progress;
    DemoScan::run(sessions::LanScanner::expand("192.168.1.0/24"), {22}, [&](std::vector<ScanHit> h) {
        hits.insert(hits.end(), h.begin(), h.end());
    }, [&](ScanProgress p) { progress.push_back(p); }, {});
    EXPECT_EQ(hits, DemoScan::servers());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), (ScanProgress{254, 254, int64_t(hits.size())}));
    for (const auto& h : hits) {
        EXPECT_EQ(h.fingerprint->size(), 43u);
        EXPECT_FALSE(h.system.empty());
    }
    hits.clear();
    DemoScan::run(sessions::LanScanner::expand("192.168.1.1-10"), {2222}, [&](std::vector<ScanHit> h) {
        hits.insert(hits.end(), h.begin(), h.end());
    }, {}, {});
    EXPECT_TRUE(hits.empty()) << "only servers inside the scope and ports answer";
}

} // namespace
} // namespace ostrel::core
