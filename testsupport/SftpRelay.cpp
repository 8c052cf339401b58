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

bool appearsSoon(const std::string& path)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return fs::exists(path);
}

} // namespace ostrel::testsupport
