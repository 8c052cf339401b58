#include "Ostrel/Settings/AiToolsSettings.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Control/ControlFeature.h"
#include "Ostrel/Settings/AiConnectCard.h"
#include "Ostrel/Settings/AiPromptsCard.h"
#include "Ostrel/Settings/CardKit.h"
#include "Ostrel/UI/Pasteboard.h"
#include "OstrelAppCore/Control/ControlListing.h"
#include "OstrelPlatform/Sandbox.h"

#include <QFontDatabase>

namespace ostrel::app {

using namespace CardKit;

namespace {

// Wide enough for two lines of the command beside its Copy button.
constexpr int CommandWidth = 2 * 560;

} // namespace

AiToolsSettings::AiToolsSettings(AppState& app, SettingsCardState& state, QWidget* parent) : QWidget(parent)
{
    auto* outer = stack(this, 8);
    outer->addWidget(header(QStringLiteral("AI tools on this computer"), QStringLiteral("ai")));

    auto* content = new QWidget;
    auto* column = stack(content, 10);
    const auto workspace = app.workspace.get();
    std::weak_ptr<AppState> weak = app.weak_from_this();
    auto* enabled = check(QStringLiteral("Let AI tools such as Claude Code use Ostrel (saved hosts, logins, files and "
                                         "tunnels)"),
                          workspace && core::ControlListing::enabled(*workspace), 12, [weak](bool on) {
                              if (const auto held = weak.lock())
                                  writeSwitch(*held, core::ControlListing::enabledSetting, on);
                          });
    enabled->setObjectName(QStringLiteral("mcpEnabled"));
    column->addWidget(enabled);
    // What a tool's shell on this computer can reach, or why it gets none here.
    const auto noShell = platform::Sandbox::whyNot();
    const std::string shell = noShell
        ? *noShell
        : "A shell it opens on this computer runs as you, fenced off from your screen, session bus, keyring and "
          "Ostrel's own folders: it can read and change your other files, run your programs and reach the network.";
    column->addWidget(muted(q("Ostrel asks you the first time a tool uses each host or login, shows its sessions as tabs "
                              "marked AI, and writes every use to the audit log. The tool gets a saved password, key or "
                              "token only when you allow it. "
                              + shell + " It works only while you are signed in.")));
    column->addWidget(new AiConnectCard(app));
    column->addWidget(muted(QStringLiteral("Or add Ostrel to Claude Code by hand: run this once in a terminal.")));

    const std::string command = ControlFeature::claudeCodeCommand();
    auto* line = row(8);
    auto* shown = new ThemedLabel(QString(), 11, Weight::Regular, ThemeRole::Text);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(11);
    shown->setFont(mono);
    shown->setWordWrap(true);
    shown->setText(shown->fontMetrics().elidedText(q(command), Qt::ElideMiddle, CommandWidth));
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    shown->setObjectName(QStringLiteral("claudeCommand"));
    line->addWidget(shown, 1);
    auto* copy = quiet(QStringLiteral("Copy"), [command] { Pasteboard::copy(command); });
    copy->setObjectName(QStringLiteral("copyClaudeCommand"));
    line->addWidget(copy, 0, Qt::AlignVCenter);
    column->addLayout(line);
    outer->addWidget(card(content));
    outer->addWidget(new AiPromptsCard(app, state));
}

} // namespace ostrel::app
