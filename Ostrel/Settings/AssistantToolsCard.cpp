#include "Ostrel/Settings/AssistantToolsCard.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Settings/CardKit.h"
#include "Ostrel/Settings/CardRules.h"
#include "OstrelAppCore/AiService/AssistantToolbox.h"
#include "OstrelAppCore/Control/ControlAudit.h"

namespace ostrel::app {

using namespace CardKit;

namespace {

// Without a vault every switch reads on, the value rule's default.
bool reads(const AppState& app, std::string_view key)
{
    const auto workspace = app.workspace.get();
    return !workspace || SettingSwitch::isOn(workspace->setting(key));
}

QCheckBox* bound(AppState& app, const QString& title, std::string key)
{
    std::weak_ptr<AppState> weak = app.weak_from_this();
    auto* box = check(title, reads(app, key), 12, [weak, key](bool on) {
        if (const auto held = weak.lock())
            writeSwitch(*held, key, on);
    });
    box->setObjectName(q(key));
    return box;
}

} // namespace

AssistantToolsCard::AssistantToolsCard(AppState& app, QWidget* parent) : QWidget(parent)
{
    auto* outer = stack(this, 8);
    outer->addWidget(header(QStringLiteral("Assistant tools"), QStringLiteral("assistant")));
    auto* content = new QWidget;
    auto* column = stack(content, 10);
    column->addWidget(muted(QStringLiteral(
        "The assistant in the side panel can look things up and suggest commands without you pasting anything. It "
        "never runs a command, writes or deletes a file, opens a tunnel or uses a saved login: those stay with the AI "
        "tools above, where each host asks you first. Every use shows as a line in the chat and is written to the "
        "audit log. Results are cleaned of passwords and keys and cut to a safe size. A model that can't use tools "
        "still answers from a plain summary.")));
    const std::string master(core::AssistantToolbox::masterSetting);
    column->addWidget(bound(app, QStringLiteral("Let the assistant use tools"), master));

    auto* groups = new QWidget;
    groups->setObjectName(QStringLiteral("assistantGroups"));
    auto* list = stack(groups, 6);
    list->setContentsMargins(20, 0, 0, 0);
    for (const auto group : core::AssistantToolGroups::all()) {
        auto* box = bound(app, q(core::AssistantToolGroups::name(group)) + QStringLiteral(": ") +
                                   q(core::AssistantToolGroups::about(group)),
                          core::AssistantToolGroups::setting(group));
        list->addWidget(box);
    }
    groups->setEnabled(reads(app, master));
    column->addWidget(groups);

    column->addSpacing(6);
    column->addWidget(bound(app,
                            QStringLiteral("Let connected AI tools read the audit log (they are asked once per sign-in)"),
                            std::string(core::ControlAudit::enabledSetting)));
    column->addWidget(muted(QStringLiteral(
        "Entries can hold command lines and paths. What you type into a session is never logged, only how long it "
        "was.")));
    outer->addWidget(card(content));
}

} // namespace ostrel::app
