#include "Ostrel/Assistant/ModelsPage.h"

#include "Ostrel/UI/Desktop.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Assistant/AssistantCenter.h"
#include "Ostrel/Assistant/ModelDialog.h"
#include "Ostrel/Files/IconButton.h"
#include "Ostrel/Home/PageFrame.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/ViewText.h"
#include "Ostrel/UI/WidgetSheet.h"

#include "OstrelAppCore/AiService/AssistantSupport.h"
#include "OstrelAI/Cli/CliLogin.h"

#include <cmath>

#include <QCheckBox>
#include <QEvent>
#include <QUrl>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace ostrel::app {

using views::q;

namespace {

ThemedLabel* text(const QString& content, double size, ThemeRole color, QWidget* parent = nullptr, bool wrap = true)
{
    return plainLabel(content, size, color, parent, wrap);
}

QCheckBox* checkbox(const QString& title, bool on, std::function<void(bool)> changed, QWidget* parent)
{
    auto* box = new QCheckBox(title, parent);
    QFont font = box->font();
    font.setPixelSize(12);
    box->setFont(font);
    box->setChecked(on);
    QObject::connect(box, &QCheckBox::toggled, box, [changed = std::move(changed)](bool value) { changed(value); });
    return box;
}

StyledButton* button(const QString& title, ButtonStyle style, std::function<void()> run, QWidget* parent)
{
    auto* out = new StyledButton(title, style, parent);
    QObject::connect(out, &QPushButton::clicked, out, [run = std::move(run)] { run(); });
    return out;
}

// A bordered panel whose content takes its whole width, so wrapped lines inside get the room
// they need.
class Panel : public QWidget {
public:
    Panel(int padding, QWidget* content)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(padding, padding, padding, padding);
        layout->addWidget(content);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Theme::panel());
        painter.setPen(QPen(Theme::line(), 1));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }
};

// The status capsule of a row.
class Badge : public QLabel {
public:
    Badge(const ModelsModel::Status& status, QWidget* parent) : QLabel(parent), m_good(status.good)
    {
        setTextFormat(Qt::PlainText);   // a provider's own words can be in it
        setText(q(status.text));
        QFont font = this->font();
        font.setPixelSize(10);
        font.setWeight(QFont::DemiBold);
        setFont(font);
        setContentsMargins(7, 2, 7, 2);
        Theme::textColour(this, status.good ? ThemeRole::Accent : status.bad ? ThemeRole::Danger : ThemeRole::Muted);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_good ? Theme::accentWash() : Theme::raised());
        painter.drawRoundedRect(rect(), height() / 2.0, height() / 2.0);
        painter.end();
        QLabel::paintEvent(event);
    }

private:
    bool m_good;
};

QWidget* modelRow(const std::shared_ptr<ModelsModel>& model, const ai::ProviderEntryPtr& entry, int64_t index,
                  int64_t count, const std::weak_ptr<AppState>& app)
{
    auto* inner = new QWidget;
    auto* line = new QHBoxLayout(inner);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    auto* arrows = new QVBoxLayout;
    arrows->setSpacing(0);
    auto* up = new IconButton("chevron.up", "Move up: asked earlier", std::nullopt,
                              [model, index] { model->move(index, -1); }, inner);
    up->setEnabled(index > 0);
    auto* down = new IconButton("chevron.down", "Move down: asked later", std::nullopt,
                                [model, index] { model->move(index, 1); }, inner);
    down->setEnabled(index < count - 1);
    arrows->addWidget(up);
    arrows->addWidget(down);
    line->addLayout(arrows);

    auto* info = new QVBoxLayout;
    info->setSpacing(3);
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(8);
    auto* name = text(q(ai::ProviderEntries::label(*entry)), 13, ThemeRole::Text, inner, false);
    QFont bold = name->font();
    bold.setWeight(QFont::DemiBold);
    name->setFont(bold);
    nameLine->addWidget(name);
    nameLine->addWidget(new Badge(model->status(*entry), inner));
    nameLine->addStretch(1);
    info->addLayout(nameLine);
    if (const std::string detail = model->detail(*entry); !detail.empty()) {
        auto* detailLine = text("", 12, ThemeRole::Muted, inner, false);
        detailLine->setObjectName(QStringLiteral("detail"));
        detailLine->setText(detailLine->fontMetrics().elidedText(q(detail), Qt::ElideRight, 520));
        detailLine->setToolTip(q(detail));
        info->addWidget(detailLine);
    }
    const auto& order = model->config.get()->inlineOrder;
    const bool inlineOn = std::find(order.begin(), order.end(), entry->id) != order.end();
    auto* inlineBox = checkbox("Also use for inline suggestions (pick your fastest model)", inlineOn,
                               [model, entry](bool on) { model->setInline(*entry, on); }, inner);
    inlineBox->setContentsMargins(0, 2, 0, 0);
    info->addWidget(inlineBox);
    info->addWidget(checkbox("Allow my phone to use this (Ask my PC, without tools)", entry->phoneAllowed,
                             [model, entry](bool on) { model->setPhoneAllowed(*entry, on); }, inner));
    line->addLayout(info, 1);
    line->addSpacing(8);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    auto* test = button("Test", CompactQuietStyle(Danger::No), [model, id = entry->id] { model->test(id); }, inner);
    test->setToolTip("Sends one short request to the model");
    buttons->addWidget(test);
    if (const auto* desc = ai::ProviderCatalog::find(entry->kind))
        buttons->addWidget(button("Edit", CompactQuietStyle(Danger::No),
                                  [app, model, desc = *desc, entry] { ModelsPageBody::openDialog(app, model, desc, entry); }, inner));
    buttons->addWidget(button(entry->enabled ? "Turn off" : "Turn on", CompactQuietStyle(Danger::No),
                              [model, entry] { model->setEnabled(*entry, !entry->enabled); }, inner));
    buttons->addWidget(button("Remove", CompactQuietStyle(Danger::Yes), [model, entry] { model->remove(*entry); }, inner));
    line->addLayout(buttons);
    auto* card = new Panel(10, inner);
    card->setObjectName(QStringLiteral("modelRow"));
    return card;
}

// One plan's card: its program's state and next step, and while a sign-in runs, the code
// row and its Cancel. `codes` keeps what the person typed across redraws.
QWidget* planCard(const std::shared_ptr<ModelsModel>& model, const ai::ProviderDescriptor& plan,
                  std::map<std::string, QString>* codes)
{
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    const auto statuses = model->planStatus.get();
    const auto found = statuses.find(plan.kind);
    const ai::CliStatus status = found == statuses.end() ? ai::CliStatus{} : found->second;
    const auto progresses = model->progress.get();
    const auto shown = progresses.find(plan.kind);
    const std::optional<PlanProgress> progress =
        shown == progresses.end() ? std::nullopt : std::optional<PlanProgress>(shown->second);
    bool added = false;
    for (const auto& entry : model->config.get()->known())
        added = added || entry->kind == plan.kind;

    auto* title = new QHBoxLayout;
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    auto* label = text(q(plan.label), 13, ThemeRole::Text, inner, false);
    QFont bold = label->font();
    bold.setWeight(QFont::DemiBold);
    label->setFont(bold);
    names->addWidget(label);
    names->addWidget(text(q(model->planLine(plan)), 12, ThemeRole::Muted, inner));
    title->addLayout(names, 1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    const bool busy = progress && progress->busy;
    if (!status.installed) {
        const int64_t megabytes = status.downloadSize / 1048576;
        auto* install = button(status.downloadSize > 0 ? "Install (" + QString::number(megabytes) + " MB)" : "Install",
                               CompactQuietStyle(Danger::No), [model, plan] { model->install(plan); }, inner);
        // Without a checked copy to compare with nothing is downloaded: the help says so instead.
        install->setToolTip(status.available
                                ? QStringLiteral("Downloads the vendor's own command-line program, checks it against a "
                                                 "pinned checksum, and keeps it in Ostrel's data folder.")
                                : QStringLiteral("Ostrel has no checked copy of this program to compare a download with, "
                                                 "so it doesn't download it. Install it yourself and it shows here."));
        install->setEnabled(!busy && status.available);
        buttons->addWidget(install);
    } else if (status.signedIn) {
        if (!added)
            buttons->addWidget(button("Add to my models", CompactPrimaryStyle(), [model, plan] { model->addPlan(plan); }, inner));
        buttons->addWidget(button("Sign out", CompactQuietStyle(Danger::No), [model, plan] { model->signOut(plan); }, inner));
    } else {
        auto* signIn = button("Sign in", CompactPrimaryStyle(), [model, plan] { model->signIn(plan); }, inner);
        signIn->setEnabled(!busy);
        buttons->addWidget(signIn);
    }
    title->addLayout(buttons);
    column->addLayout(title);
    if (plan.note && !plan.note->empty())
        column->addWidget(text(q(*plan.note), 12, ThemeRole::Muted, inner));
    if (progress) {
        auto* line = text(q(progress->line), 12, progress->isError ? ThemeRole::Danger : ThemeRole::Muted, inner);
        line->setObjectName(QStringLiteral("progress"));
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        line->setContentsMargins(0, 2, 0, 0);
        column->addWidget(line);
        if (progress->url)
            column->addWidget(button("Open the sign-in page", CompactPrimaryStyle(),
                                     [model, plan] { model->openSignInPage(plan); }, inner),
                              0, Qt::AlignLeft);
        if (progress->busy && status.installed) {
            auto* row = new QHBoxLayout;
            row->setSpacing(8);
            if (progress->pasteBack) {
                const std::string kind = plan.kind;
                const auto submit = [model, plan, codes, kind] { model->submitCode(plan, (*codes)[kind].toStdString()); };
                auto* field = new PlainField("Code from the sign-in page", submit, inner);
                field->setObjectName(QStringLiteral("code"));
                field->setText((*codes)[kind]);
                field->onTextChanged([codes, kind](const QString& typed) { (*codes)[kind] = typed; });
                row->addWidget(field, 1);
                row->addWidget(button("Submit code", CompactQuietStyle(Danger::No), submit, inner));
            } else {
                row->addStretch(1);
            }
            row->addWidget(button("Cancel", CompactQuietStyle(Danger::No), [model, kind = plan.kind] {
                if (const auto running = model->logins.find(kind); running != model->logins.end())
                    running->second->cancel();
            }, inner));
            column->addLayout(row);
        }
    }
    auto* card = new Panel(12, inner);
    card->setObjectName(QStringLiteral("planCard"));
    return card;
}

} // namespace

FlowLayout::FlowLayout(int spacing, QWidget* parent) : QLayout(parent), m_spacing(spacing)
{
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
    for (auto* item : m_items)
        delete item;
}

QSize FlowLayout::measure(const std::vector<QSize>& children, std::optional<int> width, int spacing)
{
    const int lineWidth = width.value_or(600);
    int x = 0, y = 0, h = 0;
    for (const auto& child : children) {
        if (x > 0 && x + child.width() > lineWidth) {
            y += h + spacing;
            x = 0;
            h = 0;
        }
        x += child.width() + spacing;
        if (h <= child.height())
            h = child.height();
    }
    return {lineWidth, y + h};
}

std::vector<QPoint> FlowLayout::place(const std::vector<QSize>& children, const QRect& bounds, int spacing)
{
    std::vector<QPoint> out;
    const int left = bounds.left();
    const int right = bounds.left() + bounds.width();
    int x = left, y = bounds.top(), h = 0;
    for (const auto& child : children) {
        if (x > left && x + child.width() > right) {
            x = left;
            y += h + spacing;
            h = 0;
        }
        out.emplace_back(x, y);
        x += child.width() + spacing;
        if (h <= child.height())
            h = child.height();
    }
    return out;
}

void FlowLayout::addItem(QLayoutItem* item)
{
    m_items.push_back(item);
}

QLayoutItem* FlowLayout::itemAt(int index) const
{
    return index >= 0 && index < count() ? m_items[static_cast<size_t>(index)] : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index)
{
    if (index < 0 || index >= count())
        return nullptr;
    auto* item = m_items[static_cast<size_t>(index)];
    m_items.erase(m_items.begin() + index);
    return item;
}

std::vector<QSize> FlowLayout::sizes() const
{
    std::vector<QSize> out;
    for (auto* item : m_items)
        out.push_back(item->sizeHint());
    return out;
}

QSize FlowLayout::sizeHint() const
{
    return measure(sizes(), std::nullopt, m_spacing);
}

QSize FlowLayout::minimumSize() const
{
    QSize widest(0, 0);
    for (const auto& size : sizes())
        widest = widest.expandedTo(size);
    return widest;
}

int FlowLayout::heightForWidth(int width) const
{
    return measure(sizes(), width, m_spacing).height();
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    const auto children = sizes();
    const auto points = place(children, rect, m_spacing);
    for (size_t i = 0; i < m_items.size(); ++i)
        m_items[i]->setGeometry(QRect(points[i], children[i]));
}

FlowButtons::FlowButtons(const std::vector<std::string>& items, std::function<void(size_t)> tap, QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new FlowLayout(8, this);
    for (size_t i = 0; i < items.size(); ++i)
        layout->addWidget(button(q(items[i]), CompactQuietStyle(Danger::No), [tap, i] { tap(i); }, this));
}

ModelsPage::ModelsPage(const std::shared_ptr<AppState>& app, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("modelsPage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    const auto center = app ? app->assistant() : nullptr;
    if (!center) {
        auto* hint = text("Sign in to set up models.", 12.5, ThemeRole::Muted);
        hint->setContentsMargins(24, 24, 24, 24);
        layout->addWidget(new PageFrame("Models", "", nullptr, hint, this));
        return;
    }
    if (!center->models->openSignIn)
        center->models->openSignIn = Desktop::openSignIn;
    layout->addWidget(new ModelsPageBody(center->models, app, this));
}

ModelsPageBody::ModelsPageBody(std::shared_ptr<ModelsModel> model, std::weak_ptr<AppState> app, QWidget* parent)
    : QWidget(parent), m_model(std::move(model)), m_app(std::move(app))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* holder = new QWidget;
    auto* holderLayout = new QHBoxLayout(holder);
    holderLayout->setContentsMargins(24, 16, 24, 16);
    m_column = new QWidget;
    m_column->setObjectName(QStringLiteral("modelsColumn"));
    m_column->setMaximumWidth(900);
    m_columnLayout = new QVBoxLayout(m_column);
    m_columnLayout->setContentsMargins(0, 0, 0, 0);
    m_columnLayout->setSpacing(8);
    // No alignment here: an aligned item gets only its size hint, and the wrapped lines of the
    // column need their height for the width they get.
    holderLayout->addWidget(m_column, 1);
    holderLayout->addStretch(0);
    m_column->installEventFilter(this);
    scroll->setWidget(holder);
    auto* frame = new PageFrame("Models", q(m_model->summary()), nullptr, scroll, this);
    m_summary = frame->subtitleLabel();
    layout->addWidget(frame);
    m_observations.on(m_model->version, [this] {
        m_codes.clear();    // the cards are made anew
        rebuild();
    });
    m_observations.on(m_model->note, [this] { refreshNote(); });
    m_observations.on(m_model->noteIsError, [this] { refreshNote(); });
    m_observations.on(m_model->planStatus, [this] { rebuild(); });
    m_observations.on(m_model->progress, [this] { rebuild(); });
    rebuild();
}

ModelsPageBody::~ModelsPageBody()
{
    m_model->stopAll();
}

bool ModelsPageBody::eventFilter(QObject* watched, QEvent* event)
{
    // The scroll area sizes its content by its size hint; the column's wrapped lines need the
    // height that goes with its width.
    if (watched == m_column && event->type() == QEvent::Resize && m_column->width() > 0) {
        const int needed = m_columnLayout->totalHeightForWidth(m_column->width());
        if (needed != m_column->minimumHeight())
            m_column->setMinimumHeight(needed);
    }
    return QWidget::eventFilter(watched, event);
}

void ModelsPageBody::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_model->reload();
}

void ModelsPageBody::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_model->stopAll();
}

void ModelsPageBody::openDialog(const std::weak_ptr<AppState>& app, const std::shared_ptr<ModelsModel>& model,
                                const ai::ProviderDescriptor& desc, ai::ProviderEntryPtr entry)
{
    const auto root = app.lock();
    if (!root)
        return;
    root->sheet.set(AppSheet(std::make_shared<WidgetSheet>([app, model, desc, entry] {
        return new ModelDialog(app, model, desc, entry);
    })));
}

void ModelsPageBody::refreshNote()
{
    if (!m_note)
        return;
    m_note->setText(q(m_model->note.get()));
    m_note->setVisible(!m_model->note.get().empty());
    m_note->setColor(m_model->noteIsError.get() ? ThemeRole::Danger : ThemeRole::Muted);
}

void ModelsPageBody::rebuild()
{
    views::clear(m_columnLayout);
    if (m_summary)
        m_summary->setText(q(m_model->summary()));
    m_note = text("", 12.5, ThemeRole::Muted, m_column);
    m_note->setObjectName(QStringLiteral("note"));
    m_note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_columnLayout->addWidget(m_note);
    refreshNote();
    m_columnLayout->addWidget(new SectionHeader("Your models", m_column));
    m_columnLayout->addWidget(text("Tried from the top. If one fails or hits a limit, the next one answers.", 12,
                                   ThemeRole::Muted, m_column));
    const auto known = m_model->config.get()->known();
    if (known.empty())
        m_columnLayout->addWidget(text("Nothing added yet.", 12.5, ThemeRole::Muted, m_column));
    for (size_t i = 0; i < known.size(); ++i)
        m_columnLayout->addWidget(
            modelRow(m_model, known[i], static_cast<int64_t>(i), static_cast<int64_t>(known.size()), m_app));
    m_columnLayout->addWidget(new SectionHeader("Add a model", m_column));
    m_columnLayout->addWidget(text("Use a plan you already pay for", 12, ThemeRole::Muted, m_column));
    for (const auto& plan : ModelsModel::plans())
        m_columnLayout->addWidget(planCard(m_model, plan, &m_codes));
    auto* apiLine = text("Use an API key, or a model on your own machine", 12, ThemeRole::Muted, m_column);
    apiLine->setContentsMargins(0, 6, 0, 0);
    m_columnLayout->addWidget(apiLine);
    std::vector<std::string> labels;
    for (const auto& api : ModelsModel::apis())
        labels.push_back(api.label);
    m_columnLayout->addWidget(new FlowButtons(labels, [app = m_app, model = m_model](size_t at) {
        openDialog(app, model, ModelsModel::apis().at(at), nullptr);
    }, m_column));
    m_columnLayout->addWidget(new SectionHeader("Spending this month", m_column));
    m_columnLayout->addWidget(new Spending(m_model, m_column));
    m_columnLayout->addStretch(1);
}

std::string Spending::headline(const ModelsModel& model)
{
    if (!model.spent.get())
        return ModelsModel::spendingUnread;
    const auto cap = model.config.get()->monthlyCapUsd;
    return "$" + core::AssistantSupport::fixed(*model.spent.get(), 2) + " spent on paid API calls" +
           (cap ? " of a $" + core::AssistantSupport::fixed(*cap, 2) + " cap." : std::string(". No cap set."));
}

Spending::Spending(std::shared_ptr<ModelsModel> model, QWidget* parent) : QWidget(parent), m_model(std::move(model))
{
    setObjectName(QStringLiteral("spending"));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(8);
    m_headline = text("", 14, ThemeRole::Text, this);
    m_headline->setObjectName(QStringLiteral("headline"));
    m_layout->addWidget(m_headline);
    m_layout->addWidget(text("Ostrel stops calling paid APIs for the rest of the month once the cap is reached; plans and "
                             "local models keep working. The cap is enforced by this app, so also set a limit at the "
                             "provider.",
                             12, ThemeRole::Muted, this));
    auto* capRow = new QHBoxLayout;
    capRow->setSpacing(8);
    m_cap = new PlainField("Monthly cap in US dollars", [model = m_model] { model->setCap(); }, this);
    m_cap->setFixedWidth(200);
    m_cap->setAccessibleName("Monthly cap in US dollars");
    m_cap->setText(q(m_model->capText.get()));
    m_cap->onTextChanged([model = m_model](const QString& typed) {
        if (typed.toStdString() != model->capText.get())
            model->capText.set(typed.toStdString());
    });
    capRow->addWidget(m_cap);
    capRow->addWidget(button("Set cap", CompactQuietStyle(Danger::No), [model = m_model] { model->setCap(); }, this));
    capRow->addStretch(1);
    m_layout->addLayout(capRow);
    m_observations.on(m_model->spent, [this] { refresh(); });
    m_observations.on(m_model->rows, [this] { refresh(); });
    m_observations.on(m_model->capText, [this] {
        if (m_cap->text().toStdString() != m_model->capText.get())
            m_cap->setText(q(m_model->capText.get()));
    });
    refresh();
}

void Spending::refresh()
{
    m_headline->setText(q(headline(*m_model)));
    if (m_table) {
        m_table->hide();
        m_table->deleteLater();
        m_table = nullptr;
    }
    const auto& rows = m_model->rows.get();
    if (rows.empty())
        return;
    auto* grid = new QWidget;
    auto* cells = new QGridLayout(grid);
    cells->setContentsMargins(0, 0, 0, 0);
    cells->setHorizontalSpacing(14);
    cells->setVerticalSpacing(6);
    const char* const headers[] = {"Provider", "Model", "Calls", "Tokens in", "Tokens out", "Cost", "Source"};
    for (int column = 0; column < 7; ++column)
        cells->addWidget(text(headers[column], 12, ThemeRole::Faint, grid, false), 0, column);
    const QLocale locale;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const auto* desc = ai::ProviderCatalog::find(row.kind);
        const int r = static_cast<int>(i) + 1;
        cells->addWidget(text(q(desc ? desc->label : row.kind), 12, ThemeRole::Text, grid, false), r, 0);
        auto* modelCell = text("", 12, ThemeRole::Text, grid, false);
        modelCell->setText(modelCell->fontMetrics().elidedText(q(row.model), Qt::ElideMiddle, 220));
        cells->addWidget(modelCell, r, 1);
        cells->addWidget(text(locale.toString(static_cast<qlonglong>(row.calls)), 12, ThemeRole::Text, grid, false), r, 2);
        cells->addWidget(text(locale.toString(static_cast<qlonglong>(row.tokensIn)), 12, ThemeRole::Text, grid, false), r, 3);
        cells->addWidget(text(locale.toString(static_cast<qlonglong>(row.tokensOut)), 12, ThemeRole::Text, grid, false), r, 4);
        cells->addWidget(text(q("$" + core::AssistantSupport::fixed(row.costUsd, 4)), 12, ThemeRole::Text, grid, false), r, 5);
        cells->addWidget(text(q(ai::toString(row.source)), 12, ThemeRole::Text, grid, false), r, 6);
    }
    auto* card = new Card(ThemeRole::Line, 10, grid, this);
    card->setObjectName(QStringLiteral("usage"));
    m_table = card;
    m_layout->addWidget(card);
}

} // namespace ostrel::app
