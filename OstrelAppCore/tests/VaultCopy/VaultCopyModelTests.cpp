#include "OstrelAppCore/VaultCopy/PcTransferWords.h"
#include "OstrelAppCore/VaultCopy/VaultCopy.h"
#include "OstrelPairing/Beacon.h"
#include "OstrelPairing/TransferPin.h"
#include "OstrelPlatform/MainQueue.h"

#include "WorkspaceFixture.h"

#include <gtest/gtest.h>

#include <future>

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;
using pairing::TransferError;
using pairing::TransferException;
using pairing::Words::forError;
using platform::MainQueue;

class ManualClock final : public pairing::MonotonicClock {
public:
    int64_t millis() const override { return now.load(); }
    void advance(int64_t ms) { now += ms; }
    std::atomic<int64_t> now{5'000'000};
};

// Loopback, a port the system picks, no timer and no beacons, and a clock that stands still.
pairing::TransferOptions loopback()
{
    pairing::TransferOptions o;
    o.allowLoopback = true;
    o.port = 0;
    o.autoTick = false;
    o.announce = false;
    o.stepTimeout = 5;
    o.approvalTimeout = 10;
    o.idleTimeout = 5;
    o.clock = std::make_shared<ManualClock>();
    return o;
}

bool settle(const std::function<bool()>& done)
{
    return MainQueue::runUntil(done, 20s);
}

TEST(PcTransferWords, BuildersAndTheProgressLine)
{
    const std::pair<int64_t, const char*> seconds[] = {
        {0, ""}, {-5, ""}, {1, "1 second left"}, {1000, "1 second left"}, {1001, "2 seconds left"}, {30000, "30 seconds left"},
    };
    for (const auto& [ms, text] : seconds)
        EXPECT_EQ(PcTransferWords::seconds(ms), text) << ms;
    using enum pairing::TransferPhase;
    EXPECT_EQ(PcTransferWords::progress({transferring, 1, 3}), "Copying the vault\u2026 33%");
    EXPECT_EQ(PcTransferWords::progress({transferring, 0, 0}), "Copying the vault\u2026");
    EXPECT_EQ(PcTransferWords::progress({securing, 0, 0}), "Checking the PIN\u2026");
    EXPECT_EQ(PcTransferWords::progress({done, 5, 5}), "Done.");
    EXPECT_EQ(PcTransferWords::ask("Studio", "192.168.1.20"), "PC Studio at 192.168.1.20 wants a copy of your vault");
    EXPECT_EQ(PcTransferWords::done("Desk"), "Done. A copy of your vault is now on Desk. Your vault here is unchanged.");
    EXPECT_EQ(PcTransferWords::originCouldNotStart.find("Mac"), std::string_view::npos);
}

TEST(DeviceName, ReadsThePrettyHostName)
{
    EXPECT_EQ(DeviceName::prettyName("CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ann's Laptop\"\n"), "Ann's Laptop");
    EXPECT_EQ(DeviceName::prettyName("PRETTY_HOSTNAME=Desk\n"), "Desk");
    EXPECT_EQ(DeviceName::prettyName("ICON_NAME=computer\n"), "");
    EXPECT_FALSE(DeviceName::current().empty());
}

TEST(TransferOriginModel, SendsTheVaultsJsonAndCountsWhatMoves)
{
    testing::VaultHome home;
    {
        auto gate = home.session->vault()->lock();
        auto& data = home.live();
        for (const char* protocol : {"ssh", "telnet", "local"}) {
            data::ClientRow client;
            client.protocol = protocol;
            data.clients.push_back(client);
        }
        data.folders.resize(1);
        data.snippets.resize(3);
        data.favorites.resize(4);
        for (int i = 0; i < 5; ++i)
            data.secrets[data::Guid::random()] = "{}";
    }
    const auto contents = TransferOriginModel::contentsOf(TransferOriginModel::holdingWeakly(home.session->vault()));
    EXPECT_EQ(contents.itemCount, 10);
    EXPECT_EQ(contents.json, home.live().toJson());
    try {
        TransferOriginModel::contentsOf([] { return std::shared_ptr<vault::VaultStore>(); });
        ADD_FAILURE() << "no error";
    } catch (const TransferException& e) {
        EXPECT_EQ(e.error(), TransferError::cancelled);
    }
}

// A sending model over the fixture's vault, with a real destination started on demand.
struct Sending {
    testing::VaultHome home;
    std::vector<pairing::TransferAudit> audits;
    std::shared_ptr<TransferOriginModel> model = std::make_shared<TransferOriginModel>(
        TransferOriginModel::holdingWeakly(home.session->vault()), home.profile.userId.description(), "Sender",
        loopback(), [this](const pairing::TransferAudit& a) { audits.push_back(a); });

    ~Sending() { model->close(); }

    std::future<std::shared_ptr<pairing::TransferReceipt>> receive(std::string pin)
    {
        pairing::DestinationRequest request{"127.0.0.1", model->listeningPort(), std::move(pin),
                                            home.profile.userId.description(), "Receiver", std::nullopt};
        return std::async(std::launch::async, [request] {
            return pairing::TransferDestination::receive(request, loopback());
        });
    }
    template <class P> bool reaches() const
    {
        return settle([&] { return std::holds_alternative<P>(model->phase()); });
    }
};

TEST(TransferOriginModel, ShowsThePinAsksAndReportsTheCopy)
{
    Sending s;
    int changes = 0;
    s.model->onChanged = [&] { ++changes; };
    EXPECT_EQ(s.model->phase(), TransferOriginModel::Phase(TransferOriginModel::Starting{}));
    s.model->begin();
    ASSERT_EQ(s.model->phase(), TransferOriginModel::Phase(TransferOriginModel::Waiting{}));
    EXPECT_EQ(s.model->pin().size(), 9u);
    EXPECT_EQ(s.model->secondsText(), "30 seconds left");
    EXPECT_DOUBLE_EQ(s.model->remaining(), 1.0);
    EXPECT_NE(s.model->listeningPort(), 0);

    auto receipt = s.receive(s.model->pin());
    ASSERT_TRUE(s.reaches<TransferOriginModel::Asking>());
    EXPECT_EQ(s.model->phase(), TransferOriginModel::Phase(TransferOriginModel::Asking{"Receiver", "127.0.0.1"}));
    s.model->allow();
    ASSERT_TRUE(s.reaches<TransferOriginModel::Done>());
    EXPECT_EQ(s.model->doneText(), "Done. A copy of your vault is now on Receiver. Your vault here is unchanged.");
    EXPECT_TRUE(s.model->copied());
    EXPECT_EQ(toString(receipt.get()->contents()), s.home.live().toJson());
    ASSERT_TRUE(settle([&] { return !s.audits.empty(); }));
    EXPECT_EQ(s.audits[0].outcome, "completed");
    EXPECT_EQ(s.audits[0].peerName, "Receiver");
    EXPECT_GT(changes, 3);
}

TEST(TransferOriginModel, CancelWhileWaitingEndsQuietlyAndAskingEndsDeclined)
{
    Sending waiting;
    waiting.model->begin();
    EXPECT_TRUE(waiting.model->cancel());
    // The origin's cancelled state, already posted, changes nothing: no one had asked.
    MainQueue::drain();
    EXPECT_EQ(waiting.model->phase(), TransferOriginModel::Phase(TransferOriginModel::Waiting{}));

    Sending asking;
    asking.model->begin();
    auto receipt = asking.receive(asking.model->pin());
    ASSERT_TRUE(asking.reaches<TransferOriginModel::Asking>());
    EXPECT_FALSE(asking.model->cancel());
    ASSERT_TRUE(asking.reaches<TransferOriginModel::Failed>());
    EXPECT_EQ(asking.model->phase(),
              TransferOriginModel::Phase(TransferOriginModel::Failed{std::string(PcTransferWords::originDeclined)}));
    EXPECT_THROW(receipt.get(), TransferException);
    // A new offer after a failure: a new PIN, waiting again.
    const std::string old = asking.model->pin();
    asking.model->begin();
    EXPECT_EQ(asking.model->phase(), TransferOriginModel::Phase(TransferOriginModel::Waiting{}));
    EXPECT_NE(asking.model->pin(), old);
}

TEST(TransferOriginModel, WrongPinsEndInTheirOwnWords)
{
    Sending s;
    s.model->begin();
    std::string wrong = s.model->pin();
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    for (int i = 0; i < 3; ++i)
        EXPECT_THROW(s.receive(wrong).get(), TransferException);
    ASSERT_TRUE(s.reaches<TransferOriginModel::Failed>());
    EXPECT_EQ(s.model->phase(), TransferOriginModel::Phase(TransferOriginModel::Failed{forError(TransferError::tooManyAttempts)}));
    ASSERT_TRUE(settle([&] { return s.audits.size() == 3; }));
    EXPECT_EQ(s.audits[2].outcome, "refused");
}

// The receiving model with a receive seam the test scripts.
struct Receiving {
    std::shared_ptr<pairing::PcDiscovery> discovery;
    std::mutex guard;   // requests are appended on the copy's thread
    std::vector<pairing::DestinationRequest> requests;
    std::function<std::shared_ptr<pairing::TransferReceipt>(const pairing::TransferDestination::Progress&,
                                                            const platform::CancelToken&)>
        script;
    std::shared_ptr<vault::VaultData> received;
    std::shared_ptr<TransferDestinationModel> model;

    explicit Receiving(std::shared_ptr<pairing::PcDiscovery> found = nullptr, pairing::TransferOptions options = {})
        : discovery(std::move(found))
    {
        model = std::make_shared<TransferDestinationModel>(
            "acct", "Here", options, discovery,
            [this](const pairing::DestinationRequest& r, const pairing::TransferOptions&,
                   const pairing::TransferDestination::Progress& progress, const platform::CancelToken& cancel) {
                {
                    std::lock_guard lock(guard);
                    requests.push_back(r);
                }
                return script(progress, cancel);
            },
            [this](std::shared_ptr<vault::VaultData> vault, std::shared_ptr<pairing::TransferReceipt>) { received = vault; });
    }
    ~Receiving() { model->close(); }

    bool backToInput() const
    {
        return settle([&] { return !model->isRunning(); });
    }
};

std::shared_ptr<pairing::TransferReceipt> receiptOf(const std::string& json)
{
    return std::make_shared<pairing::TransferReceipt>(toBytes(json), 1,
                                                      pairing::TransferAudit{"destination", "completed", "There",
                                                                             "10.0.0.2", std::chrono::system_clock::now(), 1});
}

// A vault's JSON with two clients, the second with the first's id when `sameId`, after `edit`
// has changed the text.
std::string twoClients(bool sameId, const std::function<void(std::string&)>& edit = {})
{
    vault::VaultData vault;
    for (const char* name : {"one", "two"}) {
        data::ClientRow client;
        client.id = data::Guid::random();
        client.name = name;
        client.protocol = "ssh";
        vault.clients.push_back(client);
    }
    if (sameId)
        vault.clients[1].id = vault.clients[0].id;
    std::string json = vault.toJson();
    if (edit)
        edit(json);
    return json;
}

pairing::FoundPc pc(const char* address, int port)
{
    return {"Desk", *pairing::IPAddr::parse(address), port, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 0};
}

TEST(TransferDestinationModel, ChecksThePinThenTheAddressThenThePick)
{
    Receiving r;
    r.script = [](auto&, auto&) { return receiptOf(vault::VaultData().toJson()); };
    struct Case {
        const char* pin;
        const char* address;
        bool chosen;
        std::string message;
    };
    const Case cases[] = {
        {"ABCDEFG", "not an address::", false, forError(TransferError::badPinFormat)},
        {"ABCD EFGH", "a:b:c", true, std::string(PcTransferWords::badAddress)},
        {"ABCD EFGH", "  ", false, std::string(PcTransferWords::pickOne)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        r.model->setPin(c.pin);
        if (c.chosen)
            r.model->choose(pc("10.0.0.9", 47731));
        r.model->setAddress(c.address);
        r.model->start();
        EXPECT_EQ(r.model->message(), c.message);
        EXPECT_EQ(r.model->phase(), TransferDestinationModel::Phase(TransferDestinationModel::Input{}));
        EXPECT_FALSE(r.model->isRunning());
    }
    EXPECT_TRUE(r.requests.empty());

    // A blank address keeps the pick, which travels with its tag.
    r.model->choose(pc("10.0.0.9", 47800));
    r.model->setAddress("   ");
    EXPECT_TRUE(r.model->chosen());
    r.model->start();
    ASSERT_TRUE(settle([&] { return std::holds_alternative<TransferDestinationModel::Done>(r.model->phase()); }));
    ASSERT_EQ(r.requests.size(), 1u);
    EXPECT_EQ(r.requests[0].host, "10.0.0.9");
    EXPECT_EQ(r.requests[0].port, 47800);
    EXPECT_EQ(r.requests[0].pin, "ABCDEFGH");
    EXPECT_EQ(r.requests[0].sessionTag, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_TRUE(r.received);
    EXPECT_TRUE(r.model->audit());

    // A typed address wins over a pick and sends no tag.
    Receiving typed;
    typed.script = r.script;
    typed.model->choose(pc("10.0.0.9", 47800));
    typed.model->setPin("abcdefgh");
    typed.model->setAddress("[fd00::5]:4000");
    EXPECT_FALSE(typed.model->chosen());
    typed.model->start();
    ASSERT_TRUE(settle([&] { return std::holds_alternative<TransferDestinationModel::Done>(typed.model->phase()); }));
    EXPECT_EQ(typed.requests[0].host, "fd00::5");
    EXPECT_EQ(typed.requests[0].port, 4000);
    EXPECT_EQ(typed.requests[0].sessionTag, std::nullopt);
}

TEST(TransferDestinationModel, MapsEveryFailureToItsMessage)
{
    struct Case {
        const char* name;
        std::function<std::shared_ptr<pairing::TransferReceipt>()> outcome;
        std::string message;
        bool pinKept;
    };
    const Case cases[] = {
        {"task cancelled", []() -> std::shared_ptr<pairing::TransferReceipt> { throw CancelledError("x"); },
         forError(TransferError::cancelled), true},
        {"cancelled", []() -> std::shared_ptr<pairing::TransferReceipt> { throw TransferException(TransferError::cancelled); },
         "", true},
        {"wrong PIN", []() -> std::shared_ptr<pairing::TransferReceipt> { throw TransferException(TransferError::wrongPin); },
         forError(TransferError::wrongPin), false},
        {"busy", []() -> std::shared_ptr<pairing::TransferReceipt> { throw TransferException(TransferError::busy); },
         forError(TransferError::busy), true},
        {"anything else", []() -> std::shared_ptr<pairing::TransferReceipt> { throw std::runtime_error("disk"); },
         forError(TransferError::connectionLost), true},
        {"not an object", [] { return receiptOf("[1]"); }, forError(TransferError::badMessage), true},
        {"a newer vault", [] { return receiptOf(R"({"version":2})"); }, forError(TransferError::newerVault), true},
        // Vaults Ostrel would never write are refused, not taken as the new vault.
        {"version -5", [] { return receiptOf(R"({"version":-5})"); }, forError(TransferError::badMessage), true},
        {"version 0", [] { return receiptOf(R"({"version":0})"); }, forError(TransferError::badMessage), true},
        {"repeated client ids", [] { return receiptOf(twoClients(true)); }, forError(TransferError::badMessage), true},
        {"a numeric client id",
         [] {
             return receiptOf(twoClients(false, [](std::string& json) {
                 const auto at = json.find("\"id\":\"");
                 json.replace(at, 6 + 36 + 1, "\"id\":5");
                 EXPECT_EQ(vault::VaultData::fromJson(json)->clients.size(), 2u);   // still a vault
             }));
         },
         forError(TransferError::badMessage), true},
        {"repeated folder ids",
         [] {
             vault::VaultData vault;
             data::Folder folder;
             folder.id = data::Guid::random();
             folder.name = "a";
             vault.folders = {folder, folder};
             return receiptOf(vault.toJson());
         },
         forError(TransferError::badMessage), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiving r;
        std::shared_ptr<pairing::TransferReceipt> handed;
        r.script = [&](auto&, auto&) {
            handed = c.outcome();
            return handed;
        };
        r.model->setPin("ABCDEFGH");
        r.model->setAddress("10.0.0.5");
        r.model->start();
        ASSERT_TRUE(r.backToInput());
        EXPECT_EQ(r.model->phase(), TransferDestinationModel::Phase(TransferDestinationModel::Input{}));
        EXPECT_EQ(r.model->message(), c.message);
        EXPECT_EQ(r.model->pin(), c.pinKept ? "ABCDEFGH" : "");
        EXPECT_FALSE(r.received);
        if (handed) {
            EXPECT_EQ(handed->contents(), Bytes(handed->contents().size(), 0));   // wiped
        }
    }
}

TEST(TransferDestinationModel, OneCopyAtATimeAndLateProgressChangesNothing)
{
    Receiving r;
    std::promise<void> release;
    auto released = release.get_future().share();
    pairing::TransferDestination::Progress late;
    r.script = [&](const pairing::TransferDestination::Progress& progress, const platform::CancelToken& cancel) {
        late = progress;
        progress({pairing::TransferPhase::transferring, 50, 100});
        while (released.wait_for(10ms) != std::future_status::ready)
            cancel.throwIfCancelled();
        return receiptOf(vault::VaultData().toJson());
    };
    r.model->setPin("ABCDEFGH");
    r.model->setAddress("10.0.0.5");
    r.model->start();
    r.model->start();   // a second tap while running does nothing
    ASSERT_TRUE(settle([&] {
        const auto* working = std::get_if<TransferDestinationModel::Working>(&r.model->phase());
        return working && working->fraction == 0.5;
    }));
    EXPECT_EQ(std::get<TransferDestinationModel::Working>(r.model->phase()).text, "Copying the vault\u2026 50%");
    EXPECT_FALSE(r.model->cancel());
    ASSERT_TRUE(r.backToInput());
    EXPECT_EQ(r.model->message(), forError(TransferError::cancelled));
    EXPECT_EQ(r.requests.size(), 1u);
    late({pairing::TransferPhase::transferring, 90, 100});   // after the return to input
    MainQueue::drain();
    EXPECT_EQ(r.model->phase(), TransferDestinationModel::Phase(TransferDestinationModel::Input{}));
    release.set_value();
    EXPECT_TRUE(r.model->cancel());   // nothing runs
}

TEST(TransferDestinationModel, FollowsDiscoveryAndForgetsAPickThatWentAway)
{
    auto clock = std::make_shared<ManualClock>();
    auto discovery = pairing::PcDiscovery::make(clock, true, 0, *pairing::IPAddr::parse("127.0.0.1"));
    Receiving r(discovery);
    discovery->feed(pairing::Beacon::encode("Desk", 47731, Bytes(8, 1)), *pairing::IPAddr::parse("10.0.0.9"));
    r.model->startListening();
    r.model->startListening();
    ASSERT_EQ(r.model->found().size(), 1u);
    r.model->choose(r.model->found()[0]);
    clock->advance(pairing::PcDiscovery::fresh + 1);
    ASSERT_TRUE(settle([&] { return !r.model->chosen(); }));   // the timer's refresh
    EXPECT_TRUE(r.model->found().empty());
    r.model->stopListening();
}

TEST(TransferDestinationModel, ReceivesFromARealOriginOverLoopback)
{
    auto vaultToSend = std::make_shared<vault::VaultData>();
    data::ClientRow client;
    client.id = data::Guid::random();
    client.protocol = "ssh";
    client.name = "prod";
    vaultToSend->clients.push_back(client);
    const std::string json = vaultToSend->toJson();
    auto origin = pairing::TransferOrigin::make([json] { return pairing::TransferContents{json, 1}; }, "acct", "Sender",
                                                loopback());
    origin->setOnApprovalRequested([weak = std::weak_ptr(origin)](pairing::ApprovalRequest) {
        if (const auto o = weak.lock())
            o->allow();
    });
    origin->start();
    std::shared_ptr<vault::VaultData> received;
    auto model = std::make_shared<TransferDestinationModel>(
        "ACCT", "Here", loopback(), nullptr, nullptr,
        [&](std::shared_ptr<vault::VaultData> vault, std::shared_ptr<pairing::TransferReceipt>) { received = vault; });
    model->setPin(pairing::TransferPin::format(origin->pinText()));
    model->setAddress("127.0.0.1:" + std::to_string(origin->port()));
    model->start();
    ASSERT_TRUE(settle([&] { return std::holds_alternative<TransferDestinationModel::Done>(model->phase()); }))
        << model->message();
    ASSERT_TRUE(received);
    ASSERT_EQ(received->clients.size(), 1u);
    EXPECT_EQ(received->clients[0].name, "prod");
    EXPECT_EQ(model->audit()->peerName, "Sender");
    EXPECT_EQ(origin->waitForCompletion().state, pairing::OriginState::done);
    origin->dispose();
}

} // namespace
} // namespace ostrel::core
