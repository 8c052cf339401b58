#include "Ostrel/Snippets/SnippetsPage.h"

#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/ViewText.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/Home/PageFrame.h"
#include "Ostrel/Settings/SettingsCenter.h"
#include "Ostrel/Snippets/SnippetDialogs.h"
#include "Ostrel/Snippets/SnippetForm.h"
#include "Ostrel/Snippets/SnippetList.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Prompts.h"
#include "Ostrel/UI/WidgetSheet.h"

#include "OstrelAppCore/Workspace/Workspace.h"

#include <QContextMenuEvent>
#include <QVBoxLayout>

namespace ostrel::app {

SnippetsPage::SnippetsPage(std::shared_ptr<AppState> app, QWidget* parent) : QWidget(parent), m_app(std::move(app))
{
    m_new = new StyledButton("New snippet", CompactPrimaryStyle());
    connect(m_new, &QPushButton::clicked, this, [this] { edit(std::nullopt); });

    m_list = new SnippetList({[this](const data::SnippetRow& snippet) { use(snippet); },
                              [this](const data::SnippetRow& snippet) { edit(snippet); },
                              [this](const data::SnippetRow& snippet) { pin(snippet); }});

    auto* frame = new PageFrame(
        "Snippets", "Write blanks as {{service}} or {{port:8080}}. Snippets also appear in autocomplete as you type.",
        m_new, m_list);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);

    const auto changed = [this] { reload(); };
    m_watch.on(m_app->vaultVersion, changed);
    m_watch.on(m_app->workspace, changed);
    reload();
}

void SnippetsPage::reload()
{
    const auto workspace = m_app->workspace.get();
    m_new->setEnabled(workspace != nullptr);
    m_list->setSnippets(workspace ? workspace->snippets() : std::vector<data::SnippetRow>{});
}

void SnippetsPage::contextMenuEvent(QContextMenuEvent* event)
{
    event->ignore();
}

void SnippetsPage::use(const data::SnippetRow& snippet)
{
    if (const auto center = m_app->settingsCenter())
        center->useSnippet(snippet.name, snippet.body);
}

void SnippetsPage::edit(const std::optional<data::SnippetRow>& snippet)
{
    m_app->sheet.set(AppSheet(std::make_shared<WidgetSheet>([app = m_app, snippet]() -> QWidget* {
        return new SnippetEditDialog(app, snippet);
    })));
}

void SnippetsPage::pin(const data::SnippetRow& snippet)
{
    const auto workspace = m_app->workspace.get();
    if (!workspace)
        return;
    try {
        SnippetForm::pin(*workspace, snippet);
    } catch (const std::exception& error) {
        Prompts::failed("Couldn't pin the snippet", error);
    }
}

} // namespace ostrel::app
