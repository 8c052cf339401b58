#pragma once
// The assistant tools card: whether the in-app assistant may use tools at all, which of its
// tool groups (only while the master switch is on), and whether connected AI tools may read
// the audit log. Each check box is one on/off switch of the open vault's settings map, read at
// every drawing; the assistant's tool set and the control service enforce them. Main thread.

#include <QWidget>

namespace ostrel::app {

class AppState;

class AssistantToolsCard : public QWidget {
public:
    explicit AssistantToolsCard(AppState& app, QWidget* parent = nullptr);
};

} // namespace ostrel::app
