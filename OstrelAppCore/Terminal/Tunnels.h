#pragma once
// Saved tunnels of a client: reading what a person or an AI tool typed into a saved record,
// turning a record into the forward a connection starts, telling two records apart, and
// starting a client's auto-start tunnels on a connection's forwards.

#include "OstrelData/ClientOptions.h"

#include "OstrelPlatform/Error.h"

#include "OstrelSessions/Ssh/PortForwardInfo.h"
#include "OstrelSessions/Ssh/PortForwardSpec.h"

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

// What startSaved needs of a connection's forwards: a snapshot and a blocking start that
// throws an error whose what() says why.
class PortForwarder {
public:
    virtual ~PortForwarder() = default;
    virtual std::vector<sessions::PortForwardInfo> list() const = 0;
    virtual sessions::PortForwardInfo start(const sessions::PortForwardSpec& spec) = 0;
};

namespace Tunnels {
    class Invalid : public Error {
    public:
        explicit Invalid(const std::string& message) : Error(message) {}
        std::string message() const { return what(); }
        bool operator==(const Invalid& other) const { return message() == other.message(); }
    };

    data::TunnelSpec parse(std::string_view kind, std::string_view listenPort, std::string_view target);
    sessions::PortForwardSpec forward(const data::TunnelSpec& tunnel);
    bool same(const data::TunnelSpec& a, const data::TunnelSpec& b);
    // One sentence per auto-start tunnel that did not start; those already running are skipped.
    // Blocks; never throws.
    std::vector<std::string> startSaved(const data::ClientOptions& options, PortForwarder& forwards);
} // namespace Tunnels

} // namespace ostrel::core
