#pragma once
// The AI tools section of the Settings page: the switch that lets outside AI tools use Ostrel
// at all ("mcp.enabled", on unless it holds "off"), what that means, the AI tools found on this
// computer, the command line that adds Ostrel to Claude Code by hand with its Copy button, and
// after the card the approval prompts card. The switch is enforced by the control service, not here. Main thread.

#include <QWidget>

namespace ostrel::app {

class AppState;
struct SettingsCardState;

class AiToolsSettings : public QWidget {
public:
    AiToolsSettings(AppState& app, SettingsCardState& state, QWidget* parent = nullptr);
};

} // namespace ostrel::app
