#pragma once
// What this test process asks of the network while a NetworkRecording lives: every host name
// given to the system resolver (getaddrinfo) and every address connected to (connect). Both are
// defined in NetworkRecording.cpp ahead of the C library's and pass every call on to it, so they
// see the calls of every library in the process, whichever thread makes them.

#include <string>
#include <vector>

namespace ostrel::app::test {

class NetworkRecording {
public:
    NetworkRecording();
    ~NetworkRecording();
    NetworkRecording(const NetworkRecording&) = delete;
    NetworkRecording& operator=(const NetworkRecording&) = delete;

    std::vector<std::string> lookups() const;    // host names, as given
    std::vector<std::string> connects() const;   // "address port" of each IPv4 or IPv6 connect
};

} // namespace ostrel::app::test
