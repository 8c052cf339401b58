#pragma once
// The snippets' place in the signed-in period: the fill-in dialog that the settings service
// opens for a snippet with blanks, and the Snippets page of the main window.

#include <QWidget>

namespace ostrel::app {

class AppState;
class WindowHost;

namespace SnippetsFeature {
    void install(AppState& app);
    QWidget* page(WindowHost& host);
} // namespace SnippetsFeature

} // namespace ostrel::app
