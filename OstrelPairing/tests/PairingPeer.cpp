// A small program for the tests: one side of a LAN connection, run inside a network
// namespace the test made. It prints what happened on standard output, one line per event.
//   listen                 listen on a port the system picks; print "port N"; answer each
//                          connection with one frame "peer=<address> local=<address>"
//   connect HOST PORT      connect (loopback not allowed); print "reached <address> <frame>"
//                          or "error <raw value>"
//   vanish PORT            write to a loopback peer that closes at once until the write fails;
//                          print "lost" (SIGPIPE is left at its default here)
//   targets                print "target <address>" for each broadcast address
//   offer [--answer allow|deny|none] [--pin-life S] [--approval S] [--bytes N]
//         [--account A] [--name N]
//                          offer a generated vault with the default beacon sender; print
//                          "pin P port N", each "state S", "ask NAME ADDRESS", "audit ...", and
//                          "outcome STATE ERROR" at the end
//   receive --pin P [--account A] [--name N] [--host H --port N] [--cancel-at-question]
//                          find the origin by its beacon (or use the host given), copy, and print
//                          "found NAME ADDRESS PORT", "received BYTES ITEMS", "audit ..." or
//                          "error RAW"

#include "OstrelPairing/Beacon.h"
#include "OstrelPairing/PcDiscovery.h"
#include "OstrelPairing/TcpClient.h"
#include "OstrelPairing/TcpListener.h"
#include "OstrelPairing/TransferDestination.h"
#include "OstrelPairing/TransferOrigin.h"
#include "OstrelPairing/Wire.h"
#include "OstrelPlatform/Crypto.h"

#include <map>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace ostrel;
using namespace ostrel::pairing;

namespace {

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int listen()
{
    const auto listener = TcpListener::bind(0, false);
    listener->run([](std::shared_ptr<SocketStream> stream, IPAddr peer, IPAddr local) {
        try {
            Wire::writeBody(*stream, asBytes("peer=" + peer.text() + " local=" + local.text()));
        } catch (const TransferException&) {
        }
        stream->close();
    });
    say("port " + std::to_string(listener->port()));
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

int connectTo(const std::string& host, int port)
{
    try {
        const auto connected = TcpClient::connect(host, port, false, 3);
        const Bytes frame = Wire::readBody(*connected.stream, 1024);
        say("reached " + connected.address.text() + " " + toString(frame));
    } catch (const TransferException& e) {
        say("error " + std::to_string(static_cast<int>(e.error())));
    }
    return 0;
}

int vanish(int port)
{
    const auto connected = TcpClient::connect("127.0.0.1", port, true, 3);
    const Bytes block(65'536, 1);
    try {
        for (;;)
            connected.stream->write(block);
    } catch (const TransferException& e) {
        say(e.error() == TransferError::connectionLost ? "lost" : "error");
    }
    return 0;
}

std::map<std::string, std::string> flags(int argc, char** argv)
{
    std::map<std::string, std::string> out;
    for (int i = 2; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--cancel-at-question")
            out[key] = "yes";
        else if (i + 1 < argc)
            out[key] = argv[++i];
    }
    return out;
}

std::string flag(const std::map<std::string, std::string>& f, const std::string& key, const std::string& fallback)
{
    const auto found = f.find(key);
    return found == f.end() ? fallback : found->second;
}

void sayAudit(const TransferAudit& a)
{
    say("audit " + a.role + " " + a.outcome + " " + a.peerAddress + " " + std::to_string(a.items) + " " + a.peerName);
}

int targets()
{
    for (const IPAddr& target : UdpBroadcastSender::targets())
        say("target " + target.text());
    return 0;
}

int offer(const std::map<std::string, std::string>& f)
{
    TransferOptions options;
    options.pinLife = std::stod(flag(f, "--pin-life", "60"));
    options.approvalTimeout = std::stod(flag(f, "--approval", "60"));
    const std::string answer = flag(f, "--answer", "allow");
    const size_t size = std::stoul(flag(f, "--bytes", "100000"));
    std::string json = R"({"version":1,"clients":[{"protocol":"ssh"}],"pad":")";
    json += std::string(size > json.size() + 2 ? size - json.size() - 2 : 0, 'v') + "\"}";
    const auto origin = TransferOrigin::make([json] { return TransferContents{json, 1}; },
                                             flag(f, "--account", "account"), flag(f, "--name", "Sender"), options);
    origin->setOnStateChanged([](OriginState s) { say("state " + std::to_string(int(s))); });
    origin->setOnAudit(sayAudit);
    origin->setOnApprovalRequested([weak = std::weak_ptr(origin), answer](ApprovalRequest r) {
        say("ask " + r.deviceName + " " + r.address);
        const auto self = weak.lock();
        if (self && answer == "allow")
            self->allow();
        if (self && answer == "deny")
            self->cancel();   // refusing the question is the person's Cancel
    });
    origin->start();
    say("pin " + origin->pinText() + " port " + std::to_string(origin->port()));
    const TransferOutcome outcome = origin->waitForCompletion();
    say("outcome " + std::to_string(int(outcome.state)) + " " + std::to_string(int(outcome.error)));
    origin->dispose();
    return 0;
}

int receive(const std::map<std::string, std::string>& f)
{
    DestinationRequest request{flag(f, "--host", ""), std::stoi(flag(f, "--port", "47731")), flag(f, "--pin", ""),
                               flag(f, "--account", "account"), flag(f, "--name", "Receiver"), std::nullopt};
    if (request.host.empty()) {
        const auto discovery = PcDiscovery::make(std::make_shared<SystemMonotonicClock>(), false, Wire::beaconPort,
                                                 *IPAddr::parse("0.0.0.0"));
        discovery->start();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (discovery->current().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));   // the list is polled, as the dialog does
        const auto found = discovery->current();
        discovery->stop();
        if (found.empty()) {
            say("error none found");
            return 0;
        }
        say("found " + found[0].name + " " + found[0].address.text() + " " + std::to_string(found[0].port));
        request.host = found[0].address.text();
        request.port = found[0].port;
        request.sessionTag = found[0].tag;
    }
    platform::CancelSource cancel;
    const bool cancelAtQuestion = f.count("--cancel-at-question") > 0;
    try {
        const auto receipt = TransferDestination::receive(request, TransferOptions{}, [&](TransferProgress p) {
            if (cancelAtQuestion && p.phase == TransferPhase::waitingForAllow)
                cancel.cancel();
        }, cancel.token());
        say("received " + std::to_string(receipt->contents().size()) + " " + std::to_string(receipt->itemCount()));
        sayAudit(receipt->audit());
    } catch (const TransferException& e) {
        say("error " + std::to_string(int(e.error())));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "listen")
        return listen();
    if (mode == "connect" && argc == 4)
        return connectTo(argv[2], std::atoi(argv[3]));
    if (mode == "vanish" && argc == 3)
        return vanish(std::atoi(argv[2]));
    if (mode == "targets")
        return targets();
    if (mode == "offer")
        return offer(flags(argc, argv));
    if (mode == "receive")
        return receive(flags(argc, argv));
    std::fprintf(stderr, "usage: %s listen | connect HOST PORT | vanish PORT | targets | offer ... | receive ...\n", argv[0]);
    return 2;
}
