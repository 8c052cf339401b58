#pragma once
// The organisation in the running application. At start-up, the process's one device poller,
// which carries signed remote-wipe commands for this computer and tells the person of each.
// At every sign-in of a member of an organisation: the team hub (stored as the workspace's
// team), its model under "team", the assistant's team hooks, the vault the poller may wipe,
// the access check, session tracking and recording mark on every new tab, the hub's loops,
// and a sign-out hook that undoes it all. Nothing in the demo. Main thread.

#include "OstrelAppCore/Team/TeamDevicePoller.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {
class AppSession;
class TeamServices;
class Workspace;
} // namespace ostrel::core

namespace ostrel::app {

class AppState;
class SessionTab;

namespace TeamFeature {
    // Once per process; nothing in the demo or without a session.
    void startDevice(AppState& app);
    void install(AppState& app);

    // The process's device poller, or none.
    std::shared_ptr<core::TeamDevicePoller> poller();
    // How the poller wipes the open vault of the signed-in person: on the main thread (waiting
    // for it from another one), only for that person, and counted only once the vault is saved.
    core::TeamDevicePoller::VaultApplier vaultApplier(std::weak_ptr<core::AppSession> session,
                                                      std::weak_ptr<core::Workspace> workspace);
    // The organisation's question about what the assistant is about to do (run a command, read
    // the screen), put deliberately. On any thread; the alert runs on the main one.
    bool askForTheAssistant(const std::string& title, const std::string& message);
    // Wires one tab to the organisation: access check, session tracking, recording mark.
    void attach(SessionTab& tab, const std::shared_ptr<core::Workspace>& workspace,
                const std::shared_ptr<core::TeamServices>& services);
    // The texts a tracked session masks: the password, the key passphrase, the proxy password,
    // the private key and each of its base64 lines.
    std::vector<std::optional<std::string>> secretsOf(const std::optional<std::string>& password,
                                                      const std::optional<std::string>& passphrase,
                                                      const std::optional<std::string>& proxyPassword,
                                                      const std::optional<std::string>& privateKey);
} // namespace TeamFeature

} // namespace ostrel::app
