#include "Ostrel/Home/HomePage.h"

#include "Ostrel/UI/ViewText.h"

#include "Ostrel/Home/AiOffer.h"
#include "Ostrel/Home/ClientLists.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/Home/ClientCard.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/Home/PageFrame.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Workspace/Workspace.h"

#include <QHBoxLayout>
#include <QLayoutItem>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

constexpr int CardMin = 270;
constexpr int CardMax = 320;
constexpr int Gap = 12;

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

CardGrid::CardGrid(QList<QWidget*> cards, QWidget* parent) : QWidget(parent), m_cards(std::move(cards))
{
    for (auto* card : m_cards)
        card->setParent(this);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int CardGrid::columnsFor(int width) const
{
    return std::max(1, (width + Gap) / (CardMin + Gap));
}

int CardGrid::place(int width, bool move) const
{
    const int columns = columnsFor(width);
    const int cell = std::clamp((width - Gap * (columns - 1)) / columns, CardMin, CardMax);
    int y = 0;
    for (int start = 0; start < m_cards.size(); start += columns) {
        int rowHeight = 0;
        for (int i = start; i < std::min<int>(start + columns, m_cards.size()); ++i)
            rowHeight = std::max(rowHeight, m_cards[i]->sizeHint().height());
        if (move)
            for (int i = start; i < std::min<int>(start + columns, m_cards.size()); ++i)
                m_cards[i]->setGeometry((i - start) * (cell + Gap), y, cell, rowHeight);
        y += rowHeight + Gap;
    }
    return m_cards.isEmpty() ? 0 : y - Gap;
}

int CardGrid::heightForWidth(int width) const
{
    return place(width, false);
}

QSize CardGrid::sizeHint() const
{
    return {CardMax, place(std::max(width(), CardMin), false)};
}

void CardGrid::resizeEvent(QResizeEvent* event)
{
    place(event->size().width(), true);
}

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
    fillBody();
}

void HomePage::reload()
{
    if (m_host.hasSettingsCenter() != m_signedIn) {
        clear(layout());
        m_filter = nullptr;
        m_notices = nullptr;
        m_body = nullptr;
        build();
        return;
    }
    if (m_body)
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

    auto* stack = new QWidget;
    auto* column = new QVBoxLayout(stack);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(10);
    m_body = new QVBoxLayout;
    m_body->setSpacing(10);
    // Notices, then the filter, the favourites and the sections; the filter field stays put
    // across reloads so what the person typed is kept.
    m_notices = new QVBoxLayout;
    m_notices->setSpacing(10);
    column->addLayout(m_notices);
    m_filter = new PlainField(QStringLiteral("Filter clients"));
    m_filter->setFixedWidth(320);
    m_filter->editor()->setAccessibleName(QStringLiteral("Filter clients"));
    m_filter->onTextChanged([this](const QString&) { fillBody(); });
    column->addWidget(m_filter, 0, Qt::AlignLeft);
    column->addLayout(m_body);
    column->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(stack);
    scroll->viewport()->setAutoFillBackground(false);
    stack->setAutoFillBackground(false);
    layout()->addWidget(new PageFrame(QStringLiteral("Clients"), QString(), actions, scroll));
    fillBody();
}

void HomePage::fillBody()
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

    clear(m_body);
    auto* favorites = new FavoritesBar(host, BarForm::Full);
    if (!favorites->isEmpty())
        m_body->addWidget(favorites);
    else
        favorites->deleteLater();
    const auto* workspace = host.workspace();
    const auto clients = workspace ? workspace->clients() : std::vector<data::ClientRow>{};
    const auto folders = workspace ? workspace->folders() : std::vector<data::Folder>{};
    const auto result = homeSections(clients, folders, m_filter->text().toStdString());
    if (result.emptyText) {
        auto* empty = new ThemedLabel(q(*result.emptyText), 13, Weight::Regular, ThemeRole::Muted);
        empty->setContentsMargins(0, 6, 0, 0);
        m_body->addWidget(empty);
        return;
    }
    for (const auto& section : result.sections) {
        auto* box = new QVBoxLayout;
        box->setSpacing(8);
        if (!section.title.empty())
            box->addWidget(new SectionHeader(q(section.title)));
        QList<QWidget*> cards;
        for (const auto& client : section.clients)
            cards.push_back(new ClientCard(host, client));
        box->addWidget(new CardGrid(cards));
        m_body->addLayout(box);
    }
}

} // namespace ostrel::app
