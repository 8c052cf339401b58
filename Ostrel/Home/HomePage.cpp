#include "Ostrel/Home/HomePage.h"

#include "Ostrel/UI/ViewText.h"

#include "Ostrel/Home/AiOffer.h"
#include "Ostrel/Home/ClientLists.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/Home/FavoritesBar.h"
#include "Ostrel/Home/ClientCards.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/Home/PageFrame.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Workspace/Workspace.h"

#include <QHBoxLayout>
#include <QLayoutItem>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

using views::q;

using views::clear;

// A notice card: a wrapping 12-pixel text, and a button at the right end when given.
Card* notice(ThemeColor border, const QString& text, ThemeColor textColor, QWidget* button)
{
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* label = new ThemedLabel(text, 12, Weight::Regular, textColor);
    label->setWordWrap(true);
    row->addWidget(label, 1);
    if (button)
        row->addWidget(button, 0, Qt::AlignVCenter);
    return new Card(border, 12, content);
}

// The AI-tools offer, or what accepting it did; nothing when there is nothing to offer.
QWidget* aiOfferBanner(WindowHost& host)
{
    auto* source = host.aiOffer();
    const auto shown = offerCard(source, host.workspace());
    if (shown == OfferCard::None)
        return nullptr;
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* text = new ThemedLabel(q(shown == OfferCard::Result ? *source->offerOutcome() : source->offerText()), 12,
                                 Weight::Regular, ThemeRole::Text);
    text->setWordWrap(true);
    row->addWidget(text, 1);
    const auto closer = [source] { source->closeOffer(); };
    if (shown == OfferCard::Result) {
        auto* ok = new StyledButton(QStringLiteral("OK"), CompactQuietStyle(Danger::No));
        QObject::connect(ok, &QPushButton::clicked, ok, closer);
        row->addWidget(ok);
    } else {
        auto* accept = new StyledButton(QStringLiteral("Connect"), CompactPrimaryStyle());
        QObject::connect(accept, &QPushButton::clicked, accept, [source] { source->acceptOffer(); });
        auto* later = new StyledButton(QStringLiteral("Not now"), CompactQuietStyle(Danger::No));
        QObject::connect(later, &QPushButton::clicked, later, closer);
        row->addWidget(accept);
        row->addWidget(later);
    }
    return new Card(ThemeRole::Line, 12, content);
}

} // namespace

HomePage::HomePage(WindowHost& host, QWidget* parent) : QWidget(parent), m_host(host)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    build();
}

QString HomePage::filter() const
{
    return m_filter ? m_filter->text() : QString();
}

void HomePage::setFilter(const QString& text)
{
    if (!m_filter)
        return;
    m_filter->setText(text);
    fillCards();
}

void HomePage::reload()
{
    if (m_host.hasSettingsCenter() != m_signedIn) {
        clear(layout());
        m_filter = nullptr;
        m_notices = nullptr;
        m_favorites = nullptr;
        m_cards = nullptr;
        build();
        return;
    }
    if (m_cards)
        fillBody();
}

void HomePage::build()
{
    m_signedIn = m_host.hasSettingsCenter();
    if (!m_signedIn) {
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(24, 24, 24, 24);
        column->addWidget(new ThemedLabel(QStringLiteral("Sign in to see your clients."), 13, Weight::Regular, ThemeRole::Muted));
        column->addStretch(1);
        layout()->addWidget(new PageFrame(QStringLiteral("Clients"), QString(), nullptr, content));
        return;
    }
    auto& host = m_host;
    auto* actions = new QWidget;
    auto* row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* transfer = new StyledButton(QStringLiteral("Transfer files"), CompactQuietStyle(Danger::No));
    transfer->setToolTip(QStringLiteral("Copy files between two hosts"));
    connect(transfer, &QPushButton::clicked, transfer, [&host] { host.openTransfer(std::nullopt); });
    row->addWidget(transfer);
    for (const auto& action : host.homeActions()) {
        auto* button = new StyledButton(q(action.title), CompactQuietStyle(Danger::No));
        button->setToolTip(q(action.help));
        connect(button, &QPushButton::clicked, button, [run = action.run] {
            if (run)
                run();
        });
        row->addWidget(button);
    }
    auto* add = new StyledButton(QStringLiteral("New client"), CompactPrimaryStyle());
    connect(add, &QPushButton::clicked, add, [&host] { host.openClientDialog(std::nullopt); });
    row->addWidget(add);

    // Notices, then the filter and the favourites, above the cards and scrolling with them; the
    // filter field stays put across reloads so what the person typed is kept.
    auto* top = new QWidget;
    auto* column = new QVBoxLayout(top);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    m_notices = new QVBoxLayout;
    m_notices->setSpacing(10);
    column->addLayout(m_notices);
    m_filter = new PlainField(QStringLiteral("Filter clients"));
    m_filter->setFixedWidth(320);
    m_filter->editor()->setAccessibleName(QStringLiteral("Filter clients"));
    m_filter->onTextChanged([this](const QString&) { fillCards(); });
    column->addWidget(m_filter, 0, Qt::AlignLeft);
    m_favorites = new QVBoxLayout;
    column->addLayout(m_favorites);
    m_cards = new ClientCardsView(host);
    m_cards->setTop(top);
    layout()->addWidget(new PageFrame(QStringLiteral("Clients"), QString(), actions, m_cards));
    fillBody();
}

void HomePage::fillBody()
{
    fillNotices();
    clear(m_favorites);
    auto* favorites = new FavoritesBar(m_host, BarForm::Full);
    if (!favorites->isEmpty())
        m_favorites->addWidget(favorites);
    else
        favorites->deleteLater();
    m_folders.clear();
    if (const auto* workspace = m_host.workspace())
        workspace->readClients([this](const std::vector<data::ClientRow>& clients, const std::vector<data::Folder>& folders) {
            m_lines.refresh(clients);
            m_folders = folders;
        });
    else
        m_lines.refresh({});
    m_faces.refresh(m_lines);
    fillCards();
}

void HomePage::fillNotices()
{
    auto& host = m_host;
    auto* notices = m_notices;
    clear(notices);
    if (auto* offer = aiOfferBanner(host))
        notices->addWidget(offer);
    if (const auto error = host.backupError()) {
        auto* backUp = new StyledButton(QStringLiteral("Back up\u2026"), CompactQuietStyle(Danger::No));
        connect(backUp, &QPushButton::clicked, backUp, [&host] { host.setPage(Page::Settings); });
        notices->addWidget(notice(ThemeRole::Danger, q(*error), ThemeRole::Text, backUp));
    }
    if (const auto update = host.update()) {
        QString text = QStringLiteral("Ostrel %1 is available.").arg(q(update->shortVersion));
        if (!update->notes.empty())
            text += QLatin1Char(' ') + q(update->notes);
        auto* button = new StyledButton(QStringLiteral("Update\u2026"), CompactPrimaryStyle());
        connect(button, &QPushButton::clicked, button, [&host] { host.openUpdate(); });
        notices->addWidget(notice(ThemeRole::Accent, text, ThemeRole::Text, button));
    }
    if (const auto* session = host.session(); session && session->offline())
        notices->addWidget(notice(ThemeRole::Line,
                                  QStringLiteral("Working without a connection. Your saved clients open from the vault "
                                                 "on this computer; people and devices wait until you are online."),
                                  ThemeRole::Muted, nullptr));
}

void HomePage::fillCards()
{
    if (!m_cards)
        return;
    m_cards->rows()->replace(homeRows(m_faces, homeSections(m_lines, m_folders, m_filter->text().toStdString())));
}

} // namespace ostrel::app
