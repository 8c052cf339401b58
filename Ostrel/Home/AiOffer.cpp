#include "Ostrel/Home/AiOffer.h"

#include "OstrelAppCore/Workspace/Workspace.h"

namespace ostrel::app {

bool aiToolsEnabled(const core::Workspace* workspace)
{
    return !workspace || workspace->setting("mcp.enabled") != "off";
}

OfferCard offerCard(const AiOfferSource* source, const core::Workspace* workspace)
{
    if (!source || !workspace || !aiToolsEnabled(workspace))
        return OfferCard::None;
    if (source->offerOutcome())
        return OfferCard::Result;
    return source->hasOffer() ? OfferCard::Offer : OfferCard::None;
}

} // namespace ostrel::app
