#pragma once
// What the home page's AI-tools offer needs of the connect center: the tools on offer with
// the sentence that names them, the summary after accepting, accepting, and answering "not
// now" (which marks the offer answered in the settings file and refreshes the list).

#include <optional>
#include <string>

namespace ostrel::core {
class Workspace;
}

namespace ostrel::app {

class AiOfferSource {
public:
    virtual ~AiOfferSource() = default;
    virtual bool hasOffer() const = 0;
    virtual std::string offerText() const = 0;
    // The summary after accepting, until it is closed.
    virtual std::optional<std::string> offerOutcome() const = 0;
    virtual void acceptOffer() = 0;
    // "Not now" and "OK": answered for good, the summary cleared, the list refreshed.
    virtual void closeOffer() = 0;
};

// AI tools are on for the vault unless its setting "mcp.enabled" is "off"; also without a
// vault open (the banner then shows nothing anyway).
bool aiToolsEnabled(const core::Workspace* workspace);

enum class OfferCard : uint8_t { None, Offer, Result };
// What the banner shows: nothing without the service or an open vault, or with AI tools off;
// else the result after accepting, else the offer while there is one.
OfferCard offerCard(const AiOfferSource* source, const core::Workspace* workspace);

} // namespace ostrel::app
