#pragma once
// Keeps the AI layer's requests away from cloud machines' instance-metadata services, since many
// provider addresses are typed in by the person. It refuses link-local addresses and a short list
// of published metadata addresses, resolves names to see where they really point, and wraps a
// transport so every request is checked and redirects are followed here, each hop checked again
// and credentials dropped when a hop leads to another server. The transport built by transport()
// also checks the address each connection is about to reach, since a name can resolve
// differently when the HTTP client looks it up again. No mutable state.

#include "OstrelAI/Http/AiTransport.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ai {

namespace NetGuard {
    inline constexpr std::string_view Refusal =
        "That address is a cloud metadata service, which Ostrel does not send requests to.";

    // The addresses (4 or 16 bytes, network order) a host name resolves to; may be empty.
    using Resolver = std::function<std::vector<Bytes>(const std::string& name)>;

    // The system resolver, on a worker (never the caller's thread). In the loopback test mode,
    // mapped names answer from the mapping and nothing is asked of a name server.
    std::vector<Bytes> resolve(const std::string& name);

    // A guard over a new URLSessionTransport that also checks each connection's address.
    AiTransportPtr transport();
    AiTransportPtr wrap(AiTransportPtr inner, Resolver resolver = resolve);

    // True for an address literal the rule refuses; false for names, even ones that resolve
    // to such an address.
    bool isMetadataAddress(std::string_view text);
    // The rule on 4 or 16 address bytes.
    bool isMetadataAddress(ByteView address);
    bool isMetadataHost(std::string_view host, const Resolver& resolver = resolve);
    // Throws AiError Refusal (config) when the URL's host is refused; a URL without a host passes.
    void check(std::string_view url, const Resolver& resolver = resolve);
} // namespace NetGuard

} // namespace ostrel::ai
