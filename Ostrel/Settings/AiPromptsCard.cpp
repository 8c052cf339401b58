#include "Ostrel/Settings/AiPromptsCard.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Settings/CardKit.h"
#include "Ostrel/Settings/CardRules.h"
#include "Ostrel/Settings/SettingsCardState.h"
#include "Ostrel/UI/FormRows.h"
#include "OstrelAppCore/Control/ControlNoPrompt.h"

#include <QScrollBar>
#include <QTimer>

namespace ostrel::app {

using namespace CardKit;
namespace NoPrompt = core::ControlNoPrompt;

PromptClientsModel::PromptClientsModel(std::vector<data::ClientRow> clients, std::set<data::Guid> chosen,
                                       Toggled toggled, QObject* parent)
    : QAbstractListModel(parent), m_chosen(std::move(chosen)), m_toggled(std::move(toggled))
{
    const auto order = AiPrompts::order(clients);
    m_clients.reserve(clients.size());
    for (const size_t index : order)
        m_clients.push_back(std::move(clients[index]));
}

int PromptClientsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_clients.size());
}

QVariant PromptClientsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto& client = m_clients[static_cast<size_t>(index.row())];
    if (role == Qt::DisplayRole)
        return q(client.name);
    if (role == Qt::CheckStateRole)
        return m_chosen.count(client.id) ? Qt::Checked : Qt::Unchecked;
    return {};
}

bool PromptClientsModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::CheckStateRole || !index.isValid() || index.row() >= rowCount())
        return false;
    const auto client = m_clients[static_cast<size_t>(index.row())];
    const bool ticked = value.toInt() == Qt::Checked;
    if (ticked)
        m_chosen.insert(client.id);
    else
        m_chosen.erase(client.id);
    emit dataChanged(index, index, {Qt::CheckStateRole});
    if (m_toggled)
        m_toggled(client, ticked);
    return true;
}

Qt::ItemFlags PromptClientsModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsUserCheckable;
}

PromptClientsList::PromptClientsList(std::vector<data::ClientRow> clients, std::set<data::Guid> chosen,
                                     PromptClientsModel::Toggled toggled, QWidget* parent)
    : QListView(parent)
{
    m_model = new PromptClientsModel(std::move(clients), std::move(chosen), std::move(toggled), this);
    setModel(m_model);
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFrameShape(QFrame::NoFrame);
    setStyleSheet(QStringLiteral("QListView{background:transparent;}"));
    QFont small = font();
    small.setPixelSize(12);
    setFont(small);
    const int rows = std::min(m_model->rowCount(), visibleRows);
    const int rowHeight = std::max(sizeHintForRow(0), fontMetrics().height() + 6);
    setFixedHeight(rows * rowHeight + 2);
    setVisible(rows > 0);
}

AiPromptsCard::AiPromptsCard(AppState& app, SettingsCardState& state, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("aiPrompts"));
    auto* outer = stack(this, 0);
    const auto workspace = app.workspace.get();
    if (!workspace) {
        hide();
        return;
    }
    auto* content = new QWidget;
    auto* column = stack(content, 8);
    const auto now = data::Timestamp::now();
    const bool active = NoPrompt::active(*workspace, now);
    std::weak_ptr<AppState> weak = app.weak_from_this();
    auto* main = check(QStringLiteral("Don't ask me to approve AI tool use"), active, 12, [weak](bool on) {
        const auto held = weak.lock();
        const auto open = held ? held->workspace.get() : nullptr;
        if (!open)
            return;
        change(*held, [&] {
            if (on)
                NoPrompt::enable(*open, std::nullopt, data::Timestamp::now());
            else
                NoPrompt::disable(*open);
        });
    });
    main->setObjectName(QStringLiteral("noPrompt"));
    column->addWidget(main);
    if (active) {
        auto* indented = new QWidget;
        auto* line = new QHBoxLayout(indented);
        line->setContentsMargins(22, 0, 0, 0);
        line->addWidget(detail(app, state), 1);
        column->addWidget(indented);
    } else {
        column->addWidget(muted(QStringLiteral(
            "Off: Ostrel asks you the first time an AI tool uses each host or login. Turn this on when you let the "
            "AI tool itself work without asking you (for example Claude Code's auto mode).")));
    }
    outer->addWidget(card(content));
}

QWidget* AiPromptsCard::detail(AppState& app, SettingsCardState& state)
{
    const auto workspace = app.workspace.get();
    const auto until = NoPrompt::until(*workspace);
    const auto stored = NoPrompt::clients(*workspace);
    const std::set<data::Guid> chosen(stored.begin(), stored.end());
    const bool deletes = NoPrompt::skipsDeletes(*workspace);
    std::weak_ptr<AppState> weak = app.weak_from_this();
    const auto write = [weak](const std::function<void(core::Workspace&)>& change) {
        const auto held = weak.lock();
        const auto open = held ? held->workspace.get() : nullptr;
        if (open)
            CardKit::change(*held, [&] { change(*open); });
    };

    auto* content = new QWidget;
    auto* column = stack(content, 8);
    ChoiceItems<std::optional<int>> items;
    for (const int hours : NoPrompt::hourChoices)
        items.emplace_back(AiPrompts::hourLabel(hours), hours);
    items.emplace_back("Until I sign out or quit Ostrel", std::nullopt);
    const auto shown = AiPrompts::hours(until, data::Timestamp::now());
    auto* menu = new Choice(
        Binding<std::optional<int>>{[shown] { return shown; },
                                    [write](std::optional<int> hours) {
                                        write([hours](core::Workspace& open) {
                                            NoPrompt::enable(open, hours, data::Timestamp::now());
                                        });
                                    }},
        items);
    menu->setObjectName(QStringLiteral("noPromptHours"));
    menu->setFixedWidth(260);
    menu->refresh();
    column->addWidget(new Labeled(QStringLiteral("For how long"), menu));

    auto* notice = text(q(AiPrompts::notice(static_cast<int64_t>(chosen.size()), until, deletes)), ThemeRole::Danger);
    notice->setObjectName(QStringLiteral("noPromptNotice"));
    column->addWidget(notice);
    auto* skip = check(QStringLiteral("Also skip the questions before deleting a client, file or folder"),
                       NoPrompt::skipsDeletes(*workspace), 12, [write](bool on) {
                           write([on](core::Workspace& open) { NoPrompt::setSkipsDeletes(open, on); });
                       });
    skip->setObjectName(QStringLiteral("noPromptDeletes"));
    column->addWidget(skip);
    auto* warning = text(QStringLiteral("Deleting cannot be undone, and deleting a client also removes its saved login. "
                                        "Leave this unticked and deletes keep asking every time."),
                         deletes ? ThemeRole::Danger : ThemeRole::Muted);
    warning->setObjectName(QStringLiteral("noPromptDeletesWarning"));
    warning->setContentsMargins(22, 0, 0, 0);
    column->addWidget(warning);
    column->addSpacing(4);
    column->addWidget(muted(QStringLiteral("Only for these clients (none ticked means all of them):")));

    auto clients = workspace->clients();
    auto* list = new PromptClientsList(
        clients, chosen, [write, chosen, clients](const data::ClientRow& client, bool ticked) {
            const auto ids = AiPrompts::selection(clients, chosen, client.id, ticked);
            write([&ids](core::Workspace& open) { NoPrompt::setClients(open, ids); });
        });
    list->setObjectName(QStringLiteral("noPromptClients"));
    SettingsCardState* kept = &state;
    // The range is known once the list is laid out.
    QTimer::singleShot(0, list, [list, value = state.promptsScroll] { list->verticalScrollBar()->setValue(value); });
    QObject::connect(list->verticalScrollBar(), &QScrollBar::valueChanged, list,
                     [kept](int value) { kept->promptsScroll = value; });
    column->addWidget(list);
    return content;
}

} // namespace ostrel::app
