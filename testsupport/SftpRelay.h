#pragma once
// OpenSSH's sftp-server behind a relay that holds one request, so a test can make a server go
// silent, answer late or slowly, from exactly one step of a copy: before it hands on the first
// request of one type (for a path ending in a given text) it stops itself (SIGSTOP), waits a while
// and goes on, or from then on waits before every request. Each SFTP channel gets a relay of its
// own; only the first to make the marker file holds, and it makes the file as it starts to.

#include "testsupport/Sshd.h"

#include <memory>
#include <optional>
#include <string>

namespace ostrel::testsupport {

struct SftpHold {
    int request = 0;        // SFTP packet type; 1 (the channel's start) names no path
    std::string suffix;     // the end of the request's path; ignored for 1
    std::string marker;     // made as the hold starts
    std::optional<int> delaySeconds;       // none: the relay stops itself, else it waits this long
    std::optional<int> eachMilliseconds;   // or it waits this long before this and every later request
    std::string armedBy;    // when given, only a relay that meets the request while this file exists holds
};

// Whether OpenSSH's sftp-server is where the relay runs it.
bool sftpRelayAvailable();
// The sshd_config line that makes the relay a server's SFTP subsystem (with SshdConfig::sftp
// false); its script is written into `folder`.
std::string holdingSubsystemLine(const std::string& folder, const SftpHold& hold);
// A server whose SFTP subsystem is the relay.
std::unique_ptr<Sshd> serverHolding(const std::string& folder, const SftpHold& hold);
// A server whose folder listings name every entry twice, as a hostile server may: the relay
// repeats each entry of its sftp-server's answers to READDIR.
std::unique_ptr<Sshd> serverListingTwice(const std::string& folder);
// Whether `path` came to be within 20 s.
bool appearsSoon(const std::string& path);

} // namespace ostrel::testsupport
