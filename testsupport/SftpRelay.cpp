#include "testsupport/SftpRelay.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace ostrel::testsupport {

namespace {

namespace fs = std::filesystem;

constexpr const char* ServerPath = "/usr/lib/openssh/sftp-server";

// argv: type, path suffix, marker, "stop", seconds to wait once or "each:MS" (that many
// milliseconds before this request and every later one), the file that arms it ("-": none).
// sshd splits the subsystem's line at spaces and drops quotes, so no argument is empty or quoted.
constexpr const char* Relay = R"(import os, signal, subprocess, sys, threading, time
kind, suffix, marker, hold, armed = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3], sys.argv[4], sys.argv[5]
armed = '' if armed == '-' else armed
child = subprocess.Popen(['/usr/lib/openssh/sftp-server'], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
def answers():
    while True:
        data = os.read(child.stdout.fileno(), 65536)
        if not data: break
        while data: data = data[os.write(1, data):]
threading.Thread(target=answers, daemon=True).start()
def named(request, size):
    if kind == 1: return True
    if size < 13: return False
    length = int.from_bytes(request[9:13], 'big')
    return request[13:13 + length].endswith(suffix)
pending = b''
slow = 0
while True:
    data = os.read(0, 65536)
    if not data: break
    pending += data
    while len(pending) >= 4 and len(pending) >= 4 + int.from_bytes(pending[:4], 'big'):
        size = 4 + int.from_bytes(pending[:4], 'big')
        request, pending = pending[:size], pending[size:]
        if request[4] == kind and named(request, size) and (not armed or os.path.exists(armed)):
            try:
                os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
                if hold == 'stop': os.kill(os.getpid(), signal.SIGSTOP)
                elif hold.startswith('each:'): slow = int(hold[5:]) / 1000
                else: time.sleep(float(hold))
            except FileExistsError:
                pass
        if slow: time.sleep(slow)
        child.stdin.write(request); child.stdin.flush()
child.stdin.close()
)";

// Every READDIR answer (SSH_FXP_NAME to a request of type 12) with its entries twice.
constexpr const char* Twice = R"(import os, subprocess, sys, threading
child = subprocess.Popen(['/usr/lib/openssh/sftp-server'], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
listings = set()
lock = threading.Lock()
def packets(fd):
    pending = b''
    while True:
        data = os.read(fd, 65536)
        if not data: return
        pending += data
        while len(pending) >= 4 and len(pending) >= 4 + int.from_bytes(pending[:4], 'big'):
            size = 4 + int.from_bytes(pending[:4], 'big')
            yield pending[:size]
            pending = pending[size:]
def answers():
    for packet in packets(child.stdout.fileno()):
        ident = packet[5:9]
        with lock:
            listing = ident in listings
            listings.discard(ident)
        if packet[4] == 104 and listing:
            count = int.from_bytes(packet[9:13], 'big')
            body = bytes([104]) + ident + (2 * count).to_bytes(4, 'big') + packet[13:] + packet[13:]
            packet = len(body).to_bytes(4, 'big') + body
        while packet: packet = packet[os.write(1, packet):]
threading.Thread(target=answers, daemon=True).start()
for packet in packets(0):
    if packet[4] == 12:
        with lock: listings.add(packet[5:9])
    child.stdin.write(packet); child.stdin.flush()
child.stdin.close()
)";

} // namespace

bool sftpRelayAvailable()
{
    return fs::exists(ServerPath);
}

std::string holdingSubsystemLine(const std::string& folder, const SftpHold& hold)
{
    const std::string relay = (fs::path(folder) / "relay").string();
    std::ofstream(relay, std::ios::binary) << Relay;
    fs::permissions(relay, fs::perms(0755));
    const auto word = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
    return "Subsystem sftp /usr/bin/python3 " + relay + " " + std::to_string(hold.request) + " " + word(hold.suffix)
         + " " + word(hold.marker) + " "
         + (hold.eachMilliseconds ? "each:" + std::to_string(*hold.eachMilliseconds)
            : hold.delaySeconds   ? std::to_string(*hold.delaySeconds)
                                  : std::string("stop"))
         + " " + word(hold.armedBy);
}

std::unique_ptr<Sshd> serverHolding(const std::string& folder, const SftpHold& hold)
{
    SshdConfig config;
    config.sftp = false;
    config.extraLines = {holdingSubsystemLine(folder, hold)};
    return std::make_unique<Sshd>(config);
}

std::unique_ptr<Sshd> serverListingTwice(const std::string& folder)
{
    const std::string relay = (fs::path(folder) / "twice").string();
    std::ofstream(relay, std::ios::binary) << Twice;
    fs::permissions(relay, fs::perms(0755));
    SshdConfig config;
    config.sftp = false;
    config.extraLines = {"Subsystem sftp /usr/bin/python3 " + relay};
    return std::make_unique<Sshd>(config);
}

bool appearsSoon(const std::string& path)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return fs::exists(path);
}

} // namespace ostrel::testsupport
