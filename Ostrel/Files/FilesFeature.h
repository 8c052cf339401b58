#pragma once
// The files feature's place in the signed-in period: at every sign-in it registers the files
// service, closes its panels, windows and editors again at sign-out (and at quit, which runs
// the same hooks), and offers "Files" for SSH clients.

#include "OstrelData/ClientRows.h"

#include <QWidget>

#include <memory>

namespace ostrel::app {

class AppState;
class SessionTab;

namespace FilesFeature {
    void install(AppState& app);
    // Opens the tunnels sheet of the client, as the vault has it now.
    void showTunnels(AppState& app, const data::ClientRow& client);
    // The side panel of a tab whose panel choice is the files.
    QWidget* panel(const std::shared_ptr<AppState>& app, const std::shared_ptr<SessionTab>& tab);
} // namespace FilesFeature

} // namespace ostrel::app
