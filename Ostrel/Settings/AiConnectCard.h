#pragma once
// The block of the AI tools card that lists the AI tools found on this computer with whether
// their MCP configuration points at this Ostrel, connects, repairs or removes that entry with
// one click, and switches Claude Code's always-use mode. A view over the connect center, which
// does the file work and keeps the texts; draws nothing while no center is registered. After
// each action the page draws again. Main thread.

#include <QWidget>

namespace ostrel::app {

class AppState;

class AiConnectCard : public QWidget {
public:
    explicit AiConnectCard(AppState& app, QWidget* parent = nullptr);
};

} // namespace ostrel::app
