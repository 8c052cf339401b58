#include "OstrelAppCore/Guide/GuideLauncher.h"

#include <algorithm>

namespace ostrel::core {

namespace {

const Guide* firstGuide(const GuideCatalog& catalog, const std::string& service)
{
    return catalog.find(service);
}

// The desktop id to open a chosen browser with: the default when it is one of the browser's,
// else its first installed id.
std::optional<std::string> openId(GuideBrowser browser, const std::optional<std::string>& defaultId,
                                  BrowserOpener& opener)
{
    const auto ids = GuideBrowsers::desktopIds(browser);
    if (defaultId && std::find(ids.begin(), ids.end(), *defaultId) != ids.end())
        return defaultId;
    for (const auto& id : ids)
        if (opener.isInstalled(id))
            return id;
    return ids.front();
}

} // namespace

GuideLauncher::GuideLauncher(std::shared_ptr<GuideService> service, HostRegistration registration,
                             std::shared_ptr<BrowserOpener> opener, std::shared_ptr<const GuideCatalog> catalog,
                             Confirm confirm)
    : m_service(std::move(service)), m_registration(std::move(registration)), m_opener(std::move(opener)),
      m_catalog(std::move(catalog)), m_confirm(std::move(confirm))
{
}

std::string GuideLauncher::fallback(const Guide& guide)
{
    return "Open this Help topic and follow the steps there: " + guide.helpTopic;
}

std::optional<std::string> GuideLauncher::buttonText(const std::string& service, const GuideCatalog& catalog)
{
    if (const Guide* guide = firstGuide(catalog, service))
        return "Help me get a " + guide->name + " token";
    return std::nullopt;
}

std::optional<GuideBrowser> GuideLauncher::chooseBrowser(const std::vector<GuideBrowser>& candidates,
                                                         const std::optional<std::string>& defaultId,
                                                         const std::function<bool(const std::string&)>& isInstalled)
{
    if (defaultId)
        for (const auto browser : candidates) {
            const auto ids = GuideBrowsers::desktopIds(browser);
            if (std::find(ids.begin(), ids.end(), *defaultId) != ids.end())
                return browser;
        }
    for (const auto browser : candidates) {
        const auto ids = GuideBrowsers::desktopIds(browser);
        if (std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return isInstalled(id); }))
            return browser;
    }
    return std::nullopt;
}

std::string GuideLauncher::statusLine(const GuideSession& session, GuideSession::Time now)
{
    if (session.endedBecause) {
        const std::string& reason = *session.endedBecause;
        if (reason == "finished")
            return "Guide finished. Paste the token into the token box here, then save.";
        if (reason == "cancelled")
            return "Guide cancelled.";
        if (reason == "timeout")
            return "Guide ended: 30 minutes passed.";
        return session.error ? "Guide stopped: " + *session.error : "Guide stopped.";
    }
    if (!session.extensionSeen && now - session.startedAt >= noAnswerAfter)
        return "No browser extension answered. " + fallback(session.guide);
    return session.status();
}

GuideLauncher::Result GuideLauncher::start(const std::string& service) const
{
    const Guide* found = firstGuide(*m_catalog, service);
    if (found == nullptr)
        return {State::NoGuide, ""};
    const Guide guide = *found;
    if (!m_confirm || !m_confirm("Help me get a " + guide.name + " token", GuideCatalog::warning(guide)))
        return {State::Cancelled, ""};
    const auto registered = m_registration.registerHost();
    using Outcome = HostRegistration::Outcome;
    if (registered.outcome == Outcome::Failed)
        return {State::Failed, "Ostrel could not set up the browser link (" + registered.error.value_or("unknown reason")
                                   + "). " + fallback(guide)};
    std::optional<GuideBrowser> browser;
    std::optional<std::string> defaultId;
    if (registered.outcome == Outcome::Registered) {
        defaultId = m_opener->defaultBrowserId();
        browser = chooseBrowser(registered.browsers, defaultId,
                                [this](const std::string& id) { return m_opener->isInstalled(id); });
    }
    try {
        m_opener->open(guide.startUrl, browser ? openId(*browser, defaultId, *m_opener) : std::nullopt);
    } catch (const std::exception&) {
        return {State::Failed, "Ostrel could not open your browser. " + fallback(guide)};
    }
    if (registered.outcome == Outcome::NoExtensionConfigured)
        return {State::NoExtension, "The Ostrel browser extension is not available yet, so nothing can point at the page "
                                    "for you. The page is open in your browser. " + fallback(guide)};
    if (!browser)
        return {State::NoBrowser, "The guide needs Chromium or Firefox, and Ostrel found neither used on this computer, "
                                  "so nothing can point at the page for you. The page is open in your browser. "
                                      + fallback(guide)};
    try {
        auto session = m_service->start(guide);
        return {State::Started, "Guide running. Finish or cancel when you are done.", std::move(session), browser};
    } catch (const std::exception& error) {
        return {State::Failed, "Ostrel could not start the guide: " + std::string(error.what()) + " " + fallback(guide)};
    }
}

GuideFlow::GuideFlow(std::shared_ptr<GuideService> service, GuideLauncher launcher,
                     std::shared_ptr<const GuideCatalog> catalog)
    : m_service(std::move(service)), m_launcher(std::move(launcher)), m_catalog(std::move(catalog))
{
}

std::optional<std::string> GuideFlow::note() const
{
    std::lock_guard lock(m_mutex);
    return m_note;
}

std::optional<std::string> GuideFlow::buttonText(const std::string& service) const
{
    return GuideLauncher::buttonText(service, *m_catalog);
}

bool GuideFlow::isRunning() const
{
    const auto session = m_service->current();
    return session && session->isRunning();
}

std::string GuideFlow::stripText(GuideSession::Time now) const
{
    if (const auto session = m_service->current())
        return GuideLauncher::statusLine(*session, now);
    return note().value_or("");
}

GuideLauncher::Result GuideFlow::press(const std::string& service)
{
    auto result = m_launcher.start(service);
    using State = GuideLauncher::State;
    std::lock_guard lock(m_mutex);
    if (result.state == State::Started)
        m_note.reset();
    else if (result.state == State::NoExtension || result.state == State::NoBrowser || result.state == State::Failed)
        m_note = result.message;
    return result;
}

void GuideFlow::serviceChanged()
{
    if (isRunning())
        return;
    std::lock_guard lock(m_mutex);
    m_note.reset();
}

void GuideFlow::finish()
{
    m_service->end("finished");
}

void GuideFlow::cancel()
{
    m_service->end("cancelled");
}

void GuideFlow::close()
{
    m_service->close();
}

} // namespace ostrel::core
