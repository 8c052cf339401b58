#include "Ostrel/Settings/AiConnectCard.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Control/ConnectCenter.h"
#include "Ostrel/Settings/CardKit.h"

#include <QPointer>

namespace ostrel::app {

using namespace CardKit;
using core::McpConnect::State;

namespace {

struct Look {
    QString pill;
    PillAccent accent;
    QString primary;   // empty: none
    bool remove;
};

Look look(State state)
{
    switch (state) {
    case State::Connected:
        return {QStringLiteral("Connected"), PillAccent::Yes, QString(), true};
    case State::WrongPath:
        return {QStringLiteral("Connected to another copy of Ostrel"), PillAccent::No, QStringLiteral("Fix"), true};
    case State::NotConnected:
    case State::NotInstalled:
        break;
    }
    return {QStringLiteral("Not connected"), PillAccent::No, QStringLiteral("Connect"), false};
}

ThemedLabel* note(const std::string& value, bool isError, const QString& name)
{
    auto* label = text(q(value), isError ? ThemeRole::Danger : ThemeRole::Muted);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setObjectName(name);
    return label;
}

// The rows of one connect center.
class AiConnectRows : public QWidget {
public:
    AiConnectRows(std::shared_ptr<ConnectCenter> center) : m_center(center)
    {
        auto* column = stack(this, 8);
        const auto& rows = center->rows.get();
        if (rows.empty())
            column->addWidget(muted(QStringLiteral(
                "No AI tools found on this computer. Ostrel looks for Claude Code, Claude Desktop, Codex and the "
                "ChatGPT desktop app, and Cursor.")));
        for (const auto& row : rows)
            column->addLayout(line(row));
        if (!center->note->empty())
            column->addWidget(note(center->note.get(), center->noteIsError.get(), QStringLiteral("aiConnectNote")));
        column->addSpacing(4);
        auto* always = check(QStringLiteral("Make Claude Code always use Ostrel"), center->alwaysOn.get(), 12,
                             [this](bool on) { act([on](ConnectCenter& held) { held.setAlways(on); }); });
        always->setObjectName(QStringLiteral("claudeAlways"));
        always->setEnabled(center->home.has_value());
        column->addWidget(always);
        column->addWidget(muted(QStringLiteral(
            "Tells Claude Code to run commands through Ostrel, and switches off its own Bash tool. While this is on, "
            "Claude Code can run commands only through Ostrel, so Ostrel must be open and unlocked. It can still read "
            "and edit files. Both of its settings files are backed up first; unticking takes out only what Ostrel "
            "added.")));
        if (!center->alwaysNote->empty())
            column->addWidget(
                note(center->alwaysNote.get(), center->alwaysNoteIsError.get(), QStringLiteral("claudeAlwaysNote")));
    }

private:
    QHBoxLayout* line(const ConnectCenter::Row& row)
    {
        const Look shown = look(row.state);
        auto* line = CardKit::row(8);
        line->addWidget(new ThemedLabel(q(row.target.name), 13, Weight::Regular, ThemeRole::Text));
        auto* pill = new Pill(shown.pill, shown.accent);
        pill->setObjectName(q("aiTool." + row.target.id));
        pill->setAccessibleName(shown.pill);
        line->addWidget(pill);
        line->addStretch(1);
        const auto target = row.target;
        if (!shown.primary.isEmpty()) {
            auto* button = primary(shown.primary, [this, target] {
                act([&target](ConnectCenter& held) { held.connect(target); });
            });
            button->setObjectName(q("connect." + target.id));
            line->addWidget(button);
        }
        if (shown.remove) {
            auto* button = quiet(QStringLiteral("Remove"), [this, target] {
                act([&target](ConnectCenter& held) { held.remove(target); });
            });
            button->setObjectName(q("remove." + target.id));
            line->addWidget(button);
        }
        return line;
    }

    // The center does the file work on its queue; the card draws again when it has ended.
    void act(const std::function<void(ConnectCenter&)>& action)
    {
        if (const auto center = m_center.lock())
            action(*center);
    }

    std::weak_ptr<ConnectCenter> m_center;
};

} // namespace

AiConnectCard::AiConnectCard(AppState& app, QWidget* parent) : QWidget(parent), m_center(app.connectCenter())
{
    setObjectName(QStringLiteral("aiConnect"));
    auto* column = stack(this, 0);
    const auto center = m_center.lock();
    if (!center) {
        hide();
        return;
    }
    m_rows = new AiConnectRows(center);
    column->addWidget(m_rows);
    // The rows are drawn again from what the center holds once each of its calls has ended.
    QPointer<AiConnectCard> self(this);
    m_observer = center->version.observe([self, weak = m_center, column] {
        const auto held = weak.lock();
        if (!self || !held)
            return;
        auto* rows = new AiConnectRows(held);
        delete column->replaceWidget(self->m_rows, rows);   // the old rows' layout item is ours
        self->m_rows->hide();
        self->m_rows->deleteLater();
        self->m_rows = rows;
    });
}

AiConnectCard::~AiConnectCard()
{
    if (const auto center = m_center.lock())
        center->version.removeObserver(m_observer);
}

} // namespace ostrel::app
