#include "Ostrel/Audit/AuditPage.h"

#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/ViewText.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/Home/PageFrame.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/FlowRow.h"
#include "Ostrel/UI/FormRows.h"
#include "Ostrel/UI/Symbols.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QListView>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

using core::AuditForm;

constexpr int NarrowBelow = 800;
constexpr int MaxWidth = 1100;
constexpr int TextSize = 12;

QString q(const std::string& text)
{
    return views::q(text);
}

QFont sized(int pixelSize, bool semibold = false)
{
    QFont out;
    out.setPixelSize(pixelSize);
    if (semibold)
        out.setWeight(QFont::DemiBold);
    return out;
}

ThemeRole toneRole(AuditTone tone)
{
    switch (tone) {
    case AuditTone::Accent: return ThemeRole::Accent;
    case AuditTone::Danger: return ThemeRole::Danger;
    case AuditTone::Muted: break;
    }
    return ThemeRole::Muted;
}

QCheckBox* checkBox(const QString& text)
{
    auto* box = new QCheckBox(text);
    box->setFont(sized(TextSize));
    return box;
}

template <class V> Choice* fixedChoice(AuditPageModel& model, const AuditForm::Options<V>& items, V AuditForm::*field)
{
    return new Choice(Binding<V>{[&model, field] { return model.form().*field; },
                                 [&model, field](V value) { model.edit([&](AuditForm& form) { form.*field = value; }); }},
                      ChoiceItems<V>(items.begin(), items.end()));
}

} // namespace

// ---- the list's item model -------------------------------------------------------------------

void AuditListModel::reset(std::vector<AuditListItem> items, std::optional<data::Guid> me, platform::TimeZone zone)
{
    beginResetModel();
    m_items = std::move(items);
    m_texts.assign(m_items.size(), std::nullopt);
    m_made = 0;
    m_me = me;
    m_zone = std::move(zone);
    endResetModel();
}

int AuditListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_items.size());
}

const AuditRowText& AuditListModel::text(int row) const
{
    auto& cached = m_texts[static_cast<size_t>(row)];
    if (!cached) {
        cached = AuditPageModel::row(item(row).entry, m_me, m_zone);
        ++m_made;
    }
    return *cached;
}

QVariant AuditListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const AuditListItem& line = item(index.row());
    if (role == KindRole)
        return static_cast<int>(line.kind);
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        if (line.kind != AuditListItem::Kind::Row)
            return q(line.text);
        const AuditRowText& row = text(index.row());
        QString all = q(row.time + "  " + row.who + "  " + row.event);
        if (!row.rest.empty())
            all += "  " + q(row.rest);
        return all;
    }
    if (role == Qt::ToolTipRole && line.kind == AuditListItem::Kind::Row)
        return views::outsideText(text(index.row()).rest);
    return {};
}

// ---- the rows' painting ----------------------------------------------------------------------

void AuditRowDelegate::setLayout(bool narrow, int width)
{
    m_narrow = narrow;
    m_width = width;
}

int AuditRowDelegate::height(int row) const
{
    const int line = QFontMetrics(sized(TextSize)).height();
    const AuditListItem& item = m_rows->item(row);
    switch (item.kind) {
    case AuditListItem::Kind::Empty: return 8 + line + 8;
    case AuditListItem::Kind::Header: return 12 + line + 2;
    case AuditListItem::Kind::More: return 8 + line + 8;
    case AuditListItem::Kind::Row: break;
    }
    if (!m_narrow)
        return 6 + line + 6;
    // Only the rest of a narrow row decides its height; the rest alone is cheap to make.
    const std::string rest = AuditPageModel::rest(item.entry);
    if (rest.empty())
        return 6 + line + 6;
    const int lines = QFontMetrics(sized(TextSize)).horizontalAdvance(q(rest)) > m_width - 20 ? 2 : 1;
    return 6 + line + 2 + lines * line + 6;
}

QSize AuditRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    return {m_width, height(index.row())};
}

void AuditRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const AuditListItem& item = m_rows->item(index.row());
    const QRect box = option.rect;
    painter->save();
    const QFontMetrics metrics(sized(TextSize));
    const int line = metrics.height();
    if (item.kind == AuditListItem::Kind::Empty) {
        painter->setFont(sized(TextSize));
        painter->setPen(Theme::muted());
        painter->drawText(box.adjusted(8, 8, -8, -8), Qt::AlignLeft | Qt::AlignTop, q(item.text));
        painter->restore();
        return;
    }
    if (item.kind == AuditListItem::Kind::Header) {
        painter->setFont(sized(TextSize, true));
        painter->setPen(Theme::text());
        painter->drawText(box.adjusted(10, 12, -10, -2), Qt::AlignLeft | Qt::AlignTop, q(item.text));
        painter->restore();
        return;
    }
    const AuditRowText& row = m_rows->text(index.row());
    painter->setFont(sized(TextSize));
    const QRect inner = box.adjusted(10, 6, -10, -6);
    int x = inner.left();
    const auto column = [&](const std::string& text, int width, const QColor& color) {
        painter->setPen(color);
        const QString shown = width > 0 ? metrics.elidedText(q(text), Qt::ElideRight, width) : q(text);
        painter->drawText(QRect(x, inner.top(), width > 0 ? width : inner.right() - x, line), Qt::AlignLeft | Qt::AlignTop,
                          shown);
        x += (width > 0 ? width : metrics.horizontalAdvance(shown)) + (m_narrow ? 10 : 12);
    };
    const QColor eventColor = row.danger ? Theme::danger() : Theme::accent();
    column(row.time, m_narrow ? 132 : 150, Theme::muted());
    column(row.who, m_narrow ? 86 : 100, Theme::text());
    if (m_narrow) {
        column(row.event, 0, eventColor);
        if (!row.rest.empty()) {
            painter->setPen(Theme::muted());
            const QRect restBox(inner.left(), inner.top() + line + 2, inner.width(), 2 * line);
            // At most two lines, cut at the end.
            const QString text = q(row.rest);
            if (metrics.horizontalAdvance(text) <= restBox.width())
                painter->drawText(restBox, Qt::AlignLeft | Qt::AlignTop, text);
            else
                painter->drawText(restBox, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                                  metrics.elidedText(text, Qt::ElideRight, restBox.width() * 2 - metrics.averageCharWidth() * 4));
        }
    } else {
        column(row.event, 190, eventColor);
        painter->setPen(Theme::muted());
        painter->drawText(QRect(x, inner.top(), std::max(0, inner.right() - x), line), Qt::AlignLeft | Qt::AlignTop,
                          metrics.elidedText(q(row.rest), Qt::ElideRight, std::max(0, inner.right() - x)));
    }
    painter->restore();
}

// ---- the page --------------------------------------------------------------------------------

AuditPage::AuditPage(std::shared_ptr<AppState> app, QWidget* parent)
    : QWidget(parent), m_app(std::move(app)), m_model(std::make_unique<AuditPageModel>(AuditPageSource::of(m_app)))
{
    setObjectName(QStringLiteral("auditPage"));
    auto* column = new QWidget;
    column->setAutoFillBackground(false);
    column->setMaximumWidth(MaxWidth);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(8);

    auto* filters = new Card(ThemeRole::Line, 14, buildFilters());
    // The filter rows wrap: the card takes the height they need at its width.
    filters->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    stack->addWidget(filters);

    auto* status = new QWidget;
    auto* lines = new QVBoxLayout(status);
    lines->setContentsMargins(2, 4, 2, 0);
    lines->setSpacing(4);
    m_status = noteLabel(QString(), 13, ThemeRole::Muted);
    m_status->setObjectName(QStringLiteral("auditStatus"));
    m_note = noteLabel(QString(), 13, ThemeRole::Muted);
    m_note->setObjectName(QStringLiteral("auditNote"));
    lines->addWidget(m_status);
    lines->addWidget(m_note);
    auto* verifyRow = new QHBoxLayout;
    verifyRow->setSpacing(10);
    m_verify = new QLabel;
    m_verify->setTextFormat(Qt::PlainText);
    m_verify->setObjectName(QStringLiteral("auditVerify"));
    m_verify->setFont(sized(13));
    m_verify->setWordWrap(true);
    verifyRow->addWidget(m_verify, 1);
    m_showEntry = new StyledButton("Show that entry", CompactPrimaryStyle());
    m_showEntry->setToolTip("Show the entries around the break");
    connect(m_showEntry, &QPushButton::clicked, this, [this] { m_model->showThatEntry(); });
    verifyRow->addWidget(m_showEntry);
    lines->addLayout(verifyRow);
    stack->addWidget(status);

    m_totals = new QLabel;
    m_totals->setTextFormat(Qt::PlainText);
    m_totals->setObjectName(QStringLiteral("auditTotals"));
    m_totals->setFont(sized(12));
    m_totals->setWordWrap(true);
    m_totals->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_totals->setAccessibleName("Totals");
    stack->addWidget(m_totals);

    auto* listBody = new QWidget;
    auto* listLayout = new QVBoxLayout(listBody);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    m_rows = new AuditListModel;
    m_rows->setParent(this);
    m_list = new QListView;
    m_list->setObjectName(QStringLiteral("auditList"));
    m_delegate = new AuditRowDelegate(m_rows, m_list);
    m_list->setModel(m_rows);
    m_list->setItemDelegate(m_delegate);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setMouseTracking(true);
    m_list->viewport()->setAutoFillBackground(false);
    listLayout->addWidget(m_list);
    m_moreRows = new StyledButton(QString(), CompactQuietStyle(Danger::No));
    connect(m_moreRows, &QPushButton::clicked, this, [this] { m_model->showNextPage(); });
    auto* moreRow = new QHBoxLayout;
    moreRow->setContentsMargins(10, 8, 10, 8);
    moreRow->addWidget(m_moreRows);
    moreRow->addStretch(1);
    listLayout->addLayout(moreRow);
    m_listCard = new Card(ThemeRole::Line, 6, listBody);
    m_listCard->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    stack->addWidget(m_listCard);
    stack->addStretch(1);

    m_scroll = new QScrollArea;
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_scroll->setWidget(column);

    auto* frame = new PageFrame("Audit log",
                                "Connections, file transfers, credential use, what AI tools and the assistant did, and "
                                "changes, kept in your vault on this computer. Entries are chained, so an edit or a "
                                "removal shows when you verify.",
                                nullptr, m_scroll);
    // The subtitle is two sentences: it wraps rather than set the window's least width.
    frame->subtitleLabel()->setWordWrap(true);
    // A wrapped label asks for a narrow column; two sentences read better on wider lines.
    frame->subtitleLabel()->setMinimumWidth(560);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);

    const auto changed = [this] { scheduleRedraw(); };
    m_watch.on(m_app->vaultVersion, changed);
    m_watch.on(m_app->workspace, changed);
    m_watch.on(m_model->revision, changed);
    redraw();
}

AuditPage::~AuditPage() = default;

QWidget* AuditPage::cell(const QString& caption, int width, QWidget* control)
{
    control->setAccessibleName(caption);
    auto* labeled = new Labeled(caption, control);
    labeled->caption()->setAccessibleName(QString());
    labeled->setFixedWidth(width);
    return labeled;
}

QWidget* AuditPage::dynamicChoice(const QString& caption, int width, const std::string& key)
{
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    m_dynamic[key].holder = layout;
    return cell(caption, width, holder);
}

void AuditPage::fillChoice(const std::string& key, const AuditChoices& items,
                           std::function<std::optional<std::string>()> get,
                           std::function<void(std::optional<std::string>)> set)
{
    Dynamic& dynamic = m_dynamic[key];
    if (dynamic.choice && dynamic.items == items) {
        dynamic.choice->refresh();
        return;
    }
    if (dynamic.choice)
        dynamic.choice->deleteLater();
    dynamic.items = items;
    dynamic.choice = new Choice(Binding<std::optional<std::string>>{std::move(get), std::move(set)},
                                ChoiceItems<std::optional<std::string>>(items.begin(), items.end()));
    dynamic.choice->setObjectName(q("choice:" + key));
    dynamic.choice->setAccessibleName(dynamic.holder->parentWidget()->accessibleName());
    dynamic.holder->addWidget(dynamic.choice);
}

QWidget* AuditPage::buildFilters()
{
    auto* panel = new QWidget;
    auto* rows = new QVBoxLayout(panel);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(10);
    AuditPageModel& model = *m_model;

    auto* first = new QWidget;
    auto* firstRow = new FlowRow(10, first);
    m_search = new PlainField("Search the audit log");
    m_search->onTextChanged([this](const QString& text) {
        if (!m_syncing)
            m_model->edit([&](AuditForm& form) { form.search = text.toStdString(); });
    });
    firstRow->addWidget(cell("Search", 260, m_search));
    auto* mode = fixedChoice(model, AuditForm::modes(), &AuditForm::mode);
    auto* source = fixedChoice(model, AuditForm::sources(), &AuditForm::source);
    auto* period = fixedChoice(model, AuditForm::periods(), &AuditForm::period);
    m_fixed = {mode, source, period};
    firstRow->addWidget(cell("Read as", 130, mode));
    firstRow->addWidget(cell("Source", 150, source));
    firstRow->addWidget(dynamicChoice("Client", 170, "client"));
    firstRow->addWidget(cell("Period", 160, period));
    rows->addWidget(first);

    auto* second = new QWidget;
    auto* secondRow = new FlowRow(16, second);
    m_aiOnly = checkBox("AI activity only");
    m_failedOnly = checkBox("Denied or failed only");
    connect(m_aiOnly, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_syncing)
            m_model->edit([&](AuditForm& form) { form.aiOnly = on; });
    });
    connect(m_failedOnly, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_syncing)
            m_model->edit([&](AuditForm& form) { form.deniedOrFailedOnly = on; });
    });
    m_moreButton = new TextButton(QString(), TextSize, ThemeRole::Muted);
    m_moreButton->setObjectName(QStringLiteral("moreFilters"));
    connect(m_moreButton, &QPushButton::clicked, this, [this] { m_model->toggleMore(); });
    secondRow->addWidget(m_aiOnly);
    secondRow->addWidget(m_failedOnly);
    secondRow->addWidget(m_moreButton);
    rows->addWidget(second);

    m_more = buildMore();
    rows->addWidget(m_more);

    m_range = new QWidget;
    m_rangeRow = new QHBoxLayout(m_range);
    m_rangeRow->setContentsMargins(0, 0, 0, 0);
    m_rangeRow->setSpacing(8);
    auto* showAll = new TextButton("Show all entries", TextSize, ThemeRole::Accent);
    connect(showAll, &QPushButton::clicked, this, [this] { m_model->showAllEntries(); });
    m_rangeRow->addWidget(showAll);
    m_rangeRow->addStretch(1);
    rows->addWidget(m_range);

    rows->addWidget(new Rule(Qt::Horizontal));

    auto* third = new QWidget;
    auto* thirdRow = new FlowRow(10, third);
    auto* sort = fixedChoice(model, AuditForm::sorts(), &AuditForm::oldest);
    auto* group = fixedChoice(model, AuditForm::groups(), &AuditForm::group);
    m_fixed.push_back(sort);
    m_fixed.push_back(group);
    thirdRow->addWidget(cell("Sort", 140, sort));
    thirdRow->addWidget(cell("Group by", 140, group));
    thirdRow->addWidget(dynamicChoice("Saved filters", 190, "saved"));
    rows->addWidget(third);

    auto* buttons = new QWidget;
    auto* buttonRow = new FlowRow(8, buttons);
    const auto add = [&](const QString& text, const QString& help, std::function<void()> run) {
        auto* button = new StyledButton(text, CompactQuietStyle(Danger::No));
        if (!help.isEmpty())
            button->setToolTip(help);
        connect(button, &QPushButton::clicked, this, std::move(run));
        buttonRow->addWidget(button);
        return button;
    };
    add("Clear all", "Remove every filter", [this] { m_model->clearAll(); });
    add("Save this filter", "Keep the current filters under a name", [this] { m_model->saveFilter(); });
    m_deleteSaved = add("Delete saved", "Delete the saved filter chosen above", [this] { m_model->deleteSaved(); });
    add("Export CSV", "Save what is shown (all matches) as a spreadsheet file", [this] { m_model->exportLog(AuditPageModel::ExportFormat::Csv); });
    add("Export JSON", "Save what is shown (all matches) as JSON", [this] { m_model->exportLog(AuditPageModel::ExportFormat::Json); });
    add("Verify chain", "Checks the whole log, not only what is shown", [this] { m_model->verify(); });
    add("Refresh", QString(), [this] { m_model->refresh(); });
    rows->addWidget(buttons);
    return panel;
}

QWidget* AuditPage::buildMore()
{
    auto* more = new QWidget;
    auto* rows = new QVBoxLayout(more);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(10);
    AuditPageModel& model = *m_model;

    auto* first = new QWidget;
    auto* firstRow = new FlowRow(10, first);
    m_account = new PlainField("Account");
    m_account->onTextChanged([this](const QString& text) {
        if (!m_syncing)
            m_model->edit([&](AuditForm& form) { form.account = text.toStdString(); });
    });
    auto* result = fixedChoice(model, AuditForm::results(), &AuditForm::result);
    m_fixed.push_back(result);
    firstRow->addWidget(dynamicChoice("Tool", 160, "tool"));
    firstRow->addWidget(cell("Account", 150, m_account));
    firstRow->addWidget(dynamicChoice("Event", 180, "event"));
    firstRow->addWidget(dynamicChoice("Kind", 140, "kind"));
    firstRow->addWidget(cell("Result", 170, result));
    firstRow->addWidget(dynamicChoice("Connection type", 200, "connection"));
    firstRow->addWidget(dynamicChoice("Device", 160, "device"));
    rows->addWidget(first);

    auto* second = new QWidget;
    auto* secondRow = new FlowRow(10, second);
    const auto field = [this](const QString& placeholder, const QString& help, std::string AuditForm::*member) {
        auto* edit = new PlainField(placeholder);
        edit->setToolTip(help);
        edit->onTextChanged([this, member](const QString& text) {
            if (!m_syncing)
                m_model->edit([&](AuditForm& form) { form.*member = text.toStdString(); });
        });
        return edit;
    };
    const QString dayHelp = "yyyy-MM-dd (local time)";
    const QString timeHelp = "HH:mm (local time). From later than to means over midnight.";
    m_dateFrom = field("2026-11-16", dayHelp, &AuditForm::dateFrom);
    m_dateTo = field("2026-11-16", dayHelp, &AuditForm::dateTo);
    m_timeFrom = field("22:30", timeHelp, &AuditForm::timeFrom);
    m_timeTo = field("06:00", timeHelp, &AuditForm::timeTo);
    secondRow->addWidget(cell("From date", 120, m_dateFrom));
    secondRow->addWidget(cell("To date", 120, m_dateTo));
    secondRow->addWidget(dynamicChoice("Time of day", 210, "time"));
    secondRow->addWidget(cell("From", 84, m_timeFrom));
    secondRow->addWidget(cell("To", 84, m_timeTo));
    m_outside = checkBox("Outside this time range");
    m_outside->setContentsMargins(0, 22, 0, 0);
    connect(m_outside, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_syncing)
            m_model->edit([&](AuditForm& form) { form.outsideTimes = on; });
    });
    auto* outsideBox = new QWidget;
    auto* outsideLayout = new QVBoxLayout(outsideBox);
    outsideLayout->setContentsMargins(0, 22, 0, 0);
    outsideLayout->addWidget(m_outside);
    secondRow->addWidget(outsideBox);
    rows->addWidget(second);
    return more;
}

void AuditPage::scheduleRedraw()
{
    if (m_pending)
        return;
    m_pending = true;
    QTimer::singleShot(0, this, [this] { redraw(); });
}

void AuditPage::redrawNow()
{
    redraw();
}

void AuditPage::redraw()
{
    m_pending = false;
    m_syncing = true;
    AuditPageModel& model = *m_model;
    const AuditForm& form = model.form();
    const AuditPageView view = model.view();

    const auto text = [](PlainField* field, const std::string& value) {
        if (field->text().toStdString() != value)
            field->setText(q(value));
    };
    text(m_search, form.search);
    text(m_account, form.account);
    text(m_dateFrom, form.dateFrom);
    text(m_dateTo, form.dateTo);
    text(m_timeFrom, form.timeFrom);
    text(m_timeTo, form.timeTo);
    m_aiOnly->setChecked(form.aiOnly);
    m_failedOnly->setChecked(form.deniedOrFailedOnly);
    m_outside->setChecked(form.outsideTimes);
    for (auto* choice : m_fixed)
        choice->refresh();

    using Field = std::optional<std::string> AuditForm::*;
    const auto bound = [this](Field field) {
        return std::make_pair(std::function<std::optional<std::string>()>([this, field] { return m_model->form().*field; }),
                              std::function<void(std::optional<std::string>)>([this, field](std::optional<std::string> value) {
                                  m_model->edit([&](AuditForm& f) { f.*field = std::move(value); });
                              }));
    };
    const auto fill = [&](const std::string& key, const AuditChoices& items, Field field) {
        auto [get, set] = bound(field);
        fillChoice(key, items, std::move(get), std::move(set));
    };
    fill("client", model.clientItems(view.all), &AuditForm::client);
    fill("tool", model.toolItems(view.all), &AuditForm::tool);
    fill("event", model.eventItems(view.all), &AuditForm::event);
    fill("kind", model.kindItems(view.all), &AuditForm::kind);
    fill("device", model.deviceItems(view.all), &AuditForm::device);
    fill("connection", model.connectionItems(), &AuditForm::connection);
    fillChoice("time", model.timePresetItems(), [this] { return m_model->form().timePreset(); },
               [this](std::optional<std::string> word) { m_model->edit([&](AuditForm& f) { f.setTimePreset(word); }); });
    fillChoice("saved", model.savedItems(), [this] { return m_model->savedPick(); },
               [this](std::optional<std::string> name) { m_model->pickSaved(name); });

    const int more = form.moreCount();
    m_moreButton->setText(symbolGlyph(model.showMore() ? "chevron.down" : "chevron.right", m_moreButton->font()) + " " +
                          q(model.moreLabel()));
    m_moreButton->setColor(more > 0 ? ThemeColor(ThemeRole::Accent) : ThemeColor(ThemeRole::Muted));
    m_moreButton->setAccessibleName(q(model.moreAccessibleName()));
    m_moreButton->setAccessibleDescription(q(model.moreAccessibleValue()));
    m_more->setVisible(model.showMore());

    const auto pill = model.rangePill();
    if (m_pill) {
        m_pill->deleteLater();
        m_pill = nullptr;
    }
    if (pill) {
        m_pill = new Pill(q(*pill), PillAccent::Yes);
        m_pill->setObjectName(QStringLiteral("rangePill"));
        m_rangeRow->insertWidget(0, m_pill);
    }
    m_range->setVisible(pill.has_value());
    m_deleteSaved->setEnabled(model.savedPick().has_value());

    m_status->setText(q(AuditPageModel::status(view)));
    m_status->setColor(view.failure ? ThemeColor(ThemeRole::Danger) : ThemeColor(ThemeRole::Muted));
    m_note->setText(q(model.note()));
    m_note->setVisible(model.noteShown(view));
    Theme::textColour(m_note, model.noteIsError() ? ThemeRole::Danger : ThemeRole::Muted);
    m_verify->setText(q(model.verifyNote()));
    Theme::textColour(m_verify, toneRole(model.verifyTone()));
    m_showEntry->setVisible(model.brokenAt().has_value());

    const auto totals = AuditPageModel::totals(view);
    m_totals->setText(q(totals.value_or("")));
    Theme::textColour(m_totals, ThemeRole::Muted);
    m_totals->setVisible(totals.has_value());

    m_listCard->setVisible(!view.failure);
    if (!view.failure) {
        std::vector<AuditListItem> items = model.list(view);
        // "Show 300 more" is a button under the list, not one of its lines.
        const bool paged = !items.empty() && items.back().kind == AuditListItem::Kind::More;
        m_moreRows->setText(paged ? q(items.back().text) : QString());
        m_moreRows->setVisible(paged);
        if (paged)
            items.pop_back();
        m_rows->reset(std::move(items), model.me(), view.zone);
        layoutList();
    }
    m_syncing = false;
}

void AuditPage::layoutList()
{
    const int width = m_scroll->viewport()->width();
    const int listWidth = std::max(0, std::min(width, MaxWidth) - 48 - 14);
    m_delegate->setLayout(width < NarrowBelow, listWidth);
    int height = 0;
    for (int row = 0; row < m_rows->rowCount(); ++row)
        height += m_delegate->height(row);
    m_list->setFixedHeight(height);
    m_list->doItemsLayout();
}

void AuditPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);

    const bool narrow = m_scroll->viewport()->width() < NarrowBelow;
    if (narrow != m_delegate->narrow() || event->oldSize().width() != event->size().width())
        layoutList();
}

} // namespace ostrel::app
