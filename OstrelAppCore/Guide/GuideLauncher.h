#pragma once
// From the guide button of an account dialog to a running token guide: find the service's
// guide, ask the person, register the browser host, choose a browser, open the start page and
// start a session; wherever a step cannot be done, fall back to the guide's help topic and say
// so in one sentence. `GuideFlow` is what the dialog's guide strip holds: the launcher's last
// message, the button caption, the running state and the strip's text.

#include "OstrelAppCore/Guide/GuideCatalog.h"
#include "OstrelAppCore/Guide/GuideService.h"
#include "OstrelAppCore/Guide/HostRegistration.h"
#include "OstrelPlatform/Error.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {

class BrowserOpenError : public ostrel::Error {
public:
    using Error::Error;
};

// Browsers are named by their desktop-file ids ("chromium.desktop").
class BrowserOpener {
public:
    virtual ~BrowserOpener() = default;
    // The desktop file that opens https addresses, or none.
    virtual std::optional<std::string> defaultBrowserId() = 0;
    virtual bool isInstalled(const std::string& desktopId) = 0;
    // In that browser, or the default one without an id; throws BrowserOpenError.
    virtual void open(const std::string& address, const std::optional<std::string>& desktopId) = 0;
};

class GuideLauncher {
public:
    enum class State { NoGuide, Cancelled, Started, NoExtension, NoBrowser, Failed };
    struct Result {
        State state;
        std::string message;
        std::optional<GuideSession> session = {};
        std::optional<GuideBrowser> browser = {};
        bool operator==(const Result&) const = default;
    };
    using Confirm = std::function<bool(const std::string& title, const std::string& message)>;

    static constexpr std::chrono::seconds noAnswerAfter{8};

    GuideLauncher(std::shared_ptr<GuideService> service, HostRegistration registration,
                  std::shared_ptr<BrowserOpener> opener, std::shared_ptr<const GuideCatalog> catalog, Confirm confirm);

    // On the main thread; blocks there while the confirmation shows.
    Result start(const std::string& service) const;

    static std::optional<std::string> buttonText(const std::string& service, const GuideCatalog& catalog);
    // The default browser when it is a candidate, else the first installed candidate.
    static std::optional<GuideBrowser> chooseBrowser(const std::vector<GuideBrowser>& candidates,
                                                     const std::optional<std::string>& defaultId,
                                                     const std::function<bool(const std::string&)>& isInstalled);
    static std::string statusLine(const GuideSession& session, GuideSession::Time now);
    static std::string fallback(const Guide& guide);

    const std::shared_ptr<GuideService>& service() const { return m_service; }

private:
    std::shared_ptr<GuideService> m_service;
    HostRegistration m_registration;
    std::shared_ptr<BrowserOpener> m_opener;
    std::shared_ptr<const GuideCatalog> m_catalog;
    Confirm m_confirm;
};

// Any thread; its lock guards only the note and is never held with the service's.
class GuideFlow {
public:
    GuideFlow(std::shared_ptr<GuideService> service, GuideLauncher launcher, std::shared_ptr<const GuideCatalog> catalog);

    const std::shared_ptr<GuideService>& service() const { return m_service; }
    std::optional<std::string> note() const;
    std::optional<std::string> buttonText(const std::string& service) const;
    bool isRunning() const;
    std::string stripText(GuideSession::Time now) const;
    GuideLauncher::Result press(const std::string& service);
    void serviceChanged();
    void finish();
    void cancel();
    void close();

private:
    std::shared_ptr<GuideService> m_service;
    GuideLauncher m_launcher;
    std::shared_ptr<const GuideCatalog> m_catalog;
    mutable std::mutex m_mutex;   // guards m_note
    std::optional<std::string> m_note;
};

} // namespace ostrel::core
