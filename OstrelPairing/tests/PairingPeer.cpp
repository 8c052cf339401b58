// A small program for the tests: one side of a LAN connection, run inside a network
// namespace the test made. It prints what happened on standard output, one line per event.
//   listen                 listen on a port the system picks; print "port N"; answer each
//                          connection with one frame "peer=<address> local=<address>"
//   connect HOST PORT      connect (loopback not allowed); print "reached <address> <frame>"
//                          or "error <raw value>"
//   vanish PORT            write to a loopback peer that closes at once until the write fails;
//                          print "lost" (SIGPIPE is left at its default here)

#include "OstrelPairing/TcpClient.h"
#include "OstrelPairing/TcpListener.h"
#include "OstrelPairing/Wire.h"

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
    std::fprintf(stderr, "usage: %s listen | connect HOST PORT | vanish PORT\n", argv[0]);
    return 2;
}
