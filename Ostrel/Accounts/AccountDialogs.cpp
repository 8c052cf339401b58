#include "Ostrel/Accounts/AccountDialogs.h"

#include "Ostrel/Accounts/AccountTypeList.h"
#include "Ostrel/Accounts/BrandIcons.h"
#include "Ostrel/Accounts/ServiceLogo.h"
#include "Ostrel/Guide/GuideStrip.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/DialogKeys.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/FilePanels.h"
#include "Ostrel/UI/FlowRow.h"
#include "Ostrel/UI/FormRows.h"
#include "Ostrel/UI/SvgPathShape.h"
#include "Ostrel/UI/ViewText.h"
#include "Ostrel/UI/WidgetSheet.h"
#include "OstrelData/ServiceCatalog.h"

#include <QCheckBox>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>

namespace ostrel::app {

using views::q;

namespace {

std::string s(const QString& text)
{
    return text.toStdString();
}

const char* const GitHubHost = "github.com";

QFont sized(QFont font, double pixelSize, QFont::Weight weight = QFont::Normal)
{
    font.setPixelSize(static_cast<int>(std::lround(pixelSize)));
    font.setWeight(weight);
    return font;
}

QFont mono(double pixelSize)
{
    QFont font(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    return sized(font, pixelSize);
}

void paintBox(QWidget* widget, qreal radius, ThemeRole fill, std::optional<ThemeRole> border)
{
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(border ? QPen(Theme::color(*border), 1.0) : QPen(Qt::NoPen));
    painter.setBrush(Theme::color(fill));
    painter.drawRoundedRect(QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

// A scroll area as high as its rows up to `cap`, then scrolling; its hint follows the rows.
class CappedScroll : public QScrollArea {
public:
    explicit CappedScroll(int cap, int floor = 0) : m_cap(cap), m_floor(floor)
    {
        setWidgetResizable(true);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        viewport()->setAutoFillBackground(false);
    }
    void setRows(QWidget* rows)
    {
        setWidget(rows);
        // setWidget fills the rows with the window colour; they sit on the dialog's panel.
        rows->setAutoFillBackground(false);
        rows->installEventFilter(this);
        updateGeometry();
    }
    QSize sizeHint() const override
    {
        if (!widget())
            return {0, 0};
        const int width = std::max(1, viewport()->width());
        int height = widget()->hasHeightForWidth() ? widget()->heightForWidth(width) : -1;
        if (height < 0)
            height = widget()->sizeHint().height();
        return {widget()->sizeHint().width(), std::clamp(height, m_floor, m_cap)};
    }
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == widget() && event->type() == QEvent::LayoutRequest)
            updateGeometry();
        return QScrollArea::eventFilter(watched, event);
    }
    void resizeEvent(QResizeEvent* event) override
    {
        QScrollArea::resizeEvent(event);
        updateGeometry();
    }

private:
    int m_cap;
    int m_floor;
};

// Cancel and the confirm button at the trailing edge, 16 below what comes before.
QWidget* dialogButtons(const QString& confirm, const std::function<void()>& save, const std::function<void()>& cancel)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 16, 0, 0);
    layout->setSpacing(8);
    layout->addStretch(1);
    auto* cancelButton = new StyledButton(QStringLiteral("Cancel"), QuietButtonStyle());
    cancelButton->setObjectName(QStringLiteral("cancel"));
    cancelButton->setFixedWidth(110);
    cancelButton->setAutoDefault(false);
    auto* confirmButton = new StyledButton(confirm, PrimaryButtonStyle());
    confirmButton->setObjectName(QStringLiteral("confirm"));
    confirmButton->setFixedWidth(150);
    confirmButton->setDefault(true);
    QObject::connect(cancelButton, &QPushButton::clicked, row, [cancel] { cancel(); });
    QObject::connect(confirmButton, &QPushButton::clicked, row, [save] { save(); });
    layout->addWidget(cancelButton, 0, Qt::AlignVCenter);
    layout->addWidget(confirmButton, 0, Qt::AlignVCenter);
    return row;
}

// A small borderless button for the secondary actions of a row.
QPushButton* ghostButton(const QString& title, Danger danger = Danger::No)
{
    auto* button = new StyledButton(title, GhostButtonStyle(danger));
    button->setAutoDefault(false);
    return button;
}


ThemedLabel* mutedText(const QString& text, double size = 12)
{
    return plainLabel(text, size, ThemeRole::Muted);
}

QWidget* withTopGap(QWidget* inner, int gap)
{
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, gap, 0, 0);
    layout->addWidget(inner);
    return box;
}

QWidget* heading(const QString& text)
{
    return withTopGap(new ThemedLabel(text, 11, Weight::Semibold, ThemeRole::Faint), 8);
}

// Two rows side by side, top-aligned, 12 apart; a first row of a fixed width when given.
QWidget* pair(QWidget* first, QWidget* second, int firstWidth = 0)
{
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    if (firstWidth > 0)
        first->setFixedWidth(firstWidth);
    layout->addWidget(first, firstWidth > 0 ? 0 : 1, Qt::AlignTop);
    layout->addWidget(second, 1, Qt::AlignTop);
    return box;
}

QCheckBox* checkBox(const QString& title)
{
    auto* box = new QCheckBox(title);
    QFont font = box->font();
    font.setPixelSize(12);
    box->setFont(font);
    return box;
}

// Edits of a field reach the model; the model's changes reach the field only when they differ,
// so typing keeps its cursor. `fillNow`: show the model's text at once, not only at the next
// refresh.
template <class Field>
void bindText(Field* field, std::function<std::string()> get, std::function<void(std::string)> set,
              std::vector<std::function<void()>>& refreshers, bool fillNow)
{
    if (fillNow)
        field->setText(q(get()));
    field->onTextChanged([set](const QString& text) { set(s(text)); });
    refreshers.push_back([field, get] {
        if (field->text() != q(get()))
            field->setText(q(get()));
    });
}

void bindField(PlainField* field, std::function<std::string()> get, std::function<void(std::string)> set,
               std::vector<std::function<void()>>& refreshers)
{
    bindText(field, std::move(get), std::move(set), refreshers, true);
}

void bindSecret(SecretField* field, std::function<std::string()> get, std::function<void(std::string)> set,
                std::vector<std::function<void()>>& refreshers)
{
    bindText(field, std::move(get), std::move(set), refreshers, true);
}

void bindLines(LinesField* field, std::function<std::string()> get, std::function<void(std::string)> set,
               std::vector<std::function<void()>>& refreshers)
{
    bindText(field, std::move(get), std::move(set), refreshers, false);
}

// The public key line: monospaced, selectable, at most three lines with the middle cut.
class KeyLineBox : public QWidget {
public:
    KeyLineBox()
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(8, 8, 8, 8);
        m_text = new QPlainTextEdit;
        m_text->setReadOnly(true);
        m_text->setFrameShape(QFrame::NoFrame);
        m_text->setFont(mono(11.5));
        m_text->setWordWrapMode(QTextOption::WrapAnywhere);
        m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_text->viewport()->setAutoFillBackground(false);
        m_text->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
        m_text->document()->setDocumentMargin(0);
        m_text->setAccessibleName(QStringLiteral("Public key"));
        layout->addWidget(m_text);
        setAccessibleName(QStringLiteral("Public key"));
    }
    void setLine(const QString& line)
    {
        m_line = line;
        fit();
    }
    QString shown() const { return m_text->toPlainText(); }

protected:
    void paintEvent(QPaintEvent*) override { paintBox(this, 7, ThemeRole::Raised, std::nullopt); }
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        fit();
    }

private:
    void fit()
    {
        const QFontMetrics metrics(m_text->font());
        const int width = std::max(40, m_text->viewport()->width());
        const int perLine = std::max(1, width / std::max(1, metrics.horizontalAdvance(QLatin1Char('M'))));
        QString text = m_line;
        if (text.size() > perLine * 3) {
            const int keep = perLine * 3 - 1;
            text = text.left(keep / 2) + QChar(0x2026) + text.right(keep - keep / 2);
        }
        if (m_text->toPlainText() != text)
            m_text->setPlainText(text);
        const int lines = std::clamp(static_cast<int>((text.size() + perLine - 1) / perLine), 1, 3);
        m_text->setFixedHeight(lines * metrics.lineSpacing() + 2);
    }

    QPlainTextEdit* m_text;
    QString m_line;
};

} // namespace

LinesField::LinesField(const QString& text, int height, const QString& label, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    m_editor = new QPlainTextEdit(text);
    m_editor->setFont(mono(12));
    m_editor->setFrameShape(QFrame::NoFrame);
    m_editor->viewport()->setAutoFillBackground(false);
    m_editor->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    m_editor->document()->setDocumentMargin(0);
    m_editor->setAccessibleName(label);
    m_editor->setTabChangesFocus(true);
    layout->addWidget(m_editor);
    setFixedHeight(height);
    setAccessibleName(label);
    setFocusProxy(m_editor);
}

QString LinesField::text() const
{
    return m_editor->toPlainText();
}

void LinesField::setText(const QString& text)
{
    m_editor->setPlainText(text);
}

void LinesField::onTextChanged(std::function<void(const QString&)> changed)
{
    QObject::connect(m_editor, &QPlainTextEdit::textChanged, this,
                     [this, changed = std::move(changed)] { changed(m_editor->toPlainText()); });
}

void LinesField::paintEvent(QPaintEvent*)
{
    paintBox(this, 7, ThemeRole::Raised, ThemeRole::Line);
}

AccountDialogFrame::AccountDialogFrame(const QString& title, int width, int scrollCap, const QString& confirm,
                                       std::function<void()> onConfirm, std::function<void()> onCancel)
    : m_confirm(std::move(onConfirm)), m_cancel(std::move(onCancel))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(0);
    auto* titleLabel = new ThemedLabel(title, 17, Weight::Semibold, ThemeRole::Text);
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setObjectName(QStringLiteral("title"));
    layout->addWidget(titleLabel);
    layout->addSpacing(14);
    m_scroll = new CappedScroll(scrollCap);
    layout->addWidget(m_scroll);
    m_note = plainLabel(QString(), 12, ThemeRole::Muted);
    m_note->setObjectName(QStringLiteral("note"));
    m_noteBox = withTopGap(m_note, 10);
    m_noteBox->hide();
    layout->addWidget(m_noteBox);
    layout->addWidget(dialogButtons(confirm, [this] { m_confirm(); }, [this] { m_cancel(); }));
    setFixedWidth(width);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);
    // A multi-line field takes Return for a new line; the dialog sees only what fields leave.
    DialogKeys::install(*this, {[this] { m_confirm(); }, [this] { m_cancel(); }, [edited = m_edited] { return *edited; }});
}

AccountDialogFrame::~AccountDialogFrame() = default;

void AccountDialogFrame::setRows(QWidget* rows)
{
    m_rows = rows;
    static_cast<CappedScroll*>(m_scroll)->setRows(rows);
}

void AccountDialogFrame::dropChildren()
{
    // The rows call into the dialog's model; they go before the model does.
    qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
}

void AccountDialogFrame::setNote(const QString& text, bool isError)
{
    m_note->setText(text);
    m_note->setColor(isError ? ThemeRole::Danger : ThemeRole::Muted);
    m_noteBox->setVisible(!text.isEmpty());
}

void AccountDialogFrame::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::panel());
}


namespace {

QWidget* gitRows(GitAccountDialog* dialog, const std::shared_ptr<GitAccountDialogModel>& model,
                 const std::shared_ptr<core::Workspace>& workspace, Observations& observations)
{
    auto* rows = new QWidget;
    auto* column = new QVBoxLayout(rows);
    column->setContentsMargins(0, 0, 6, 0);
    column->setSpacing(12);
    auto refreshers = std::make_shared<std::vector<std::function<void()>>>();
    GitAccountDialogModel* m = model.get();
    auto text = [m](std::string core::GitAccountForm::*field) {
        return std::pair<std::function<std::string()>, std::function<void(std::string)>>(
            [m, field] { return m->form.get().*field; },
            [m, field](std::string value) { m->edit([&](core::GitAccountForm& f) { f.*field = std::move(value); }); });
    };

    ChoiceItems<std::string> services;
    for (const auto& choice : core::GitAccountForm::services())
        services.emplace_back(choice.name, choice.id);
    auto* service = new Choice(Binding<std::string>{[m] { return m->form->service(); },
                                                    [m](std::string id) {
                                                        m->edit([&](core::GitAccountForm& f) { f.setService(id); });
                                                    }},
                               services);
    service->setAccessibleName(QStringLiteral("Service"));
    refreshers->push_back([service] { service->refresh(); });
    auto* name = new PlainField(QStringLiteral("Name"));
    auto [nameGet, nameSet] = text(&core::GitAccountForm::label);
    bindField(name, nameGet, nameSet, *refreshers);
    column->addWidget(pair(new Labeled(QStringLiteral("Service"), service),
                           new Labeled(QStringLiteral("Name (for example Work)"), name), 200));

    auto* host = new PlainField(q(GitHubHost));
    auto [hostGet, hostSet] = text(&core::GitAccountForm::host);
    bindField(host, hostGet, hostSet, *refreshers);
    auto* user = new PlainField(QStringLiteral("User name"));
    auto [userGet, userSet] = text(&core::GitAccountForm::username);
    bindField(user, userGet, userSet, *refreshers);
    column->addWidget(pair(new Labeled(QStringLiteral("Host"), host), new Labeled(QStringLiteral("User name on the host"), user)));

    auto* gitName = new PlainField(QStringLiteral("Commit name"));
    auto [gitNameGet, gitNameSet] = text(&core::GitAccountForm::gitName);
    bindField(gitName, gitNameGet, gitNameSet, *refreshers);
    auto* email = new PlainField(QStringLiteral("Commit email"));
    auto [emailGet, emailSet] = text(&core::GitAccountForm::email);
    bindField(email, emailGet, emailSet, *refreshers);
    column->addWidget(pair(new Labeled(QStringLiteral("Commit name"), gitName), new Labeled(QStringLiteral("Commit email"), email)));

    auto* rules = new LinesField(q(m->form->rules), 70, QStringLiteral("Repositories this account is for, one per line"));
    auto [rulesGet, rulesSet] = text(&core::GitAccountForm::rules);
    bindLines(rules, rulesGet, rulesSet, *refreshers);
    column->addWidget(new Labeled(q(std::string("Use this account for (one per line, like ") + GitHubHost + "/acme)"), rules));
    column->addWidget(mutedText(QStringLiteral("A line names a host or a host and owner. The most specific line wins. With no "
                                               "lines, this is the default for its host if it is the only account there.")));

    column->addWidget(heading(QStringLiteral("SSH KEY")));
    auto* keyInfo = mutedText(QString(), 12.5);
    keyInfo->setObjectName(QStringLiteral("keyInfo"));
    keyInfo->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(keyInfo);
    auto* keyBox = new KeyLineBox;
    column->addWidget(keyBox);
    auto* buttons = new QWidget;
    auto* flow = new FlowRow(6, buttons);
    auto* generate = new StyledButton(QStringLiteral("Generate a new key"), QuietButtonStyle());
    generate->setFixedWidth(150);
    generate->setToolTip(QStringLiteral("Makes a new Ed25519 key. The private half stays encrypted in Ostrel."));
    auto* import = new StyledButton(QStringLiteral("Import a key file"), QuietButtonStyle());
    import->setFixedWidth(140);
    import->setToolTip(QStringLiteral("An unencrypted OpenSSH Ed25519 private key."));
    auto* copy = ghostButton(QStringLiteral("Copy public key"));
    auto* page = ghostButton(QStringLiteral("Add it on the host"));
    page->setToolTip(QStringLiteral("Opens the page where this host takes SSH keys."));
    auto* drop = ghostButton(QStringLiteral("Remove key"), Danger::Yes);
    for (QWidget* button : std::initializer_list<QWidget*>{generate, import, copy, page, drop}) {
        static_cast<QPushButton*>(button)->setAutoDefault(false);
        flow->addWidget(button);
    }
    column->addWidget(buttons);
    QObject::connect(generate, &QPushButton::clicked, dialog, [m] { m->generate(); });
    QObject::connect(import, &QPushButton::clicked, dialog, [m] { m->importKey(); });
    QObject::connect(copy, &QPushButton::clicked, dialog, [m] { m->copyKey(); });
    QObject::connect(page, &QPushButton::clicked, dialog, [m] { m->openHostPage(); });
    QObject::connect(drop, &QPushButton::clicked, dialog, [m] { m->edit([](core::GitAccountForm& f) { f.dropKey(); }); });
    refreshers->push_back([=] {
        keyInfo->setText(q(m->form->keyInfo()));
        const bool hasKey = m->form->publicKey.has_value();
        keyBox->setVisible(hasKey);
        if (hasKey)
            keyBox->setLine(q(*m->form->publicKey));
        copy->setVisible(hasKey);
        page->setVisible(hasKey);
        drop->setVisible(hasKey);
    });

    column->addWidget(heading(QStringLiteral("ACCESS TOKEN (FOR HTTPS)")));
    if (workspace) {
        auto* guide = GuideStrip::forDialog(workspace, m->form->service());
        column->addWidget(guide);
        refreshers->push_back([guide, m] { guide->setService(m->form->service()); });
    }
    const bool saved = m->form->hasSavedToken();
    auto* token = new SecretField(QStringLiteral("Access token"));
    auto [tokenGet, tokenSet] = text(&core::GitAccountForm::token);
    bindSecret(token, tokenGet, tokenSet, *refreshers);
    column->addWidget(new Labeled(saved ? QStringLiteral("Token (saved: type a new one to replace it)")
                                        : QStringLiteral("Token (a personal access token)"),
                                  token));
    if (saved) {
        auto* clear = checkBox(QStringLiteral("Remove the saved token"));
        clear->setChecked(m->form->clearToken);
        QObject::connect(clear, &QCheckBox::toggled, dialog,
                         [m](bool on) { m->edit([on](core::GitAccountForm& f) { f.clearToken = on; }); });
        column->addWidget(clear);
    }
    auto* shared = checkBox(QStringLiteral("Shared with the organisation (admins only): members can use it"));
    shared->setObjectName(QStringLiteral("shared"));
    shared->setChecked(m->form->shared);
    shared->setEnabled(m->isAdmin && m->isNew());
    if (!m->isAdmin)
        shared->setToolTip(QStringLiteral("Only an admin can create shared accounts."));
    QObject::connect(shared, &QCheckBox::toggled, dialog,
                     [m](bool on) { m->edit([on](core::GitAccountForm& f) { f.shared = on; }); });
    column->addWidget(shared);
    if (!m->form->canKeep())
        column->addWidget(mutedText(QStringLiteral(
            "This account's secrets aren't in this computer's vault, so they can't be shown or kept when you save. "
            "Restore a backup that has them, or enter them again in a new account.")));
    column->addStretch(1);

    auto refresh = [refreshers] {
        for (const auto& refresher : *refreshers)
            refresher();
    };
    refresh();
    observations.on(model->form, refresh);
    return rows;
}

} // namespace

GitAccountDialog::GitAccountDialog(std::shared_ptr<GitAccountDialogModel> model, SaveDraft save, std::function<void()> cancel,
                                   std::shared_ptr<core::Workspace> workspace)
    : AccountDialogFrame(model->isNew() ? QStringLiteral("Add an account") : QStringLiteral("Edit account"), 600, 560,
                         model->isNew() ? QStringLiteral("Add account") : QStringLiteral("Save changes"),
                         [m = model.get(), save] { m->confirm(save); }, std::move(cancel)),
      m_model(std::move(model))
{
    setRows(gitRows(this, m_model, workspace, m_observations));
    m_observations.on(m_model->form, [edited = m_edited] { *edited = true; });
    auto showNote = [this] { setNote(q(*m_model->note), *m_model->noteIsError); };
    m_observations.on(m_model->note, showNote);
    m_observations.on(m_model->noteIsError, showNote);
    showNote();
}

namespace {

QWidget* connectorRows(ServiceAccountDialogModel* m, std::vector<std::function<void()>>& refreshers)
{
    auto* rows = new QWidget;
    auto* column = new QVBoxLayout(rows);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(mutedText(QStringLiteral(
        "An MCP server that tools such as Claude Code can use: a web address, or a program Ostrel's tools start. Its "
        "token and environment values are kept encrypted. Ostrel never gives a connector to the assistant on its own.")));
    auto* kind = new Choice(Binding<bool>{[m] { return m->form->isUrl; },
                                          [m](bool url) { m->edit([url](core::ServiceAccountForm& f) { f.isUrl = url; }); }},
                            ChoiceItems<bool>{{"Web address (URL)", true}, {"Program (command line)", false}});
    kind->setAccessibleName(QStringLiteral("Kind"));
    refreshers.push_back([kind] { kind->refresh(); });
    auto* address = new PlainField(QStringLiteral("https://\u2026 or a command"));
    bindField(
        address, [m] { return m->form->address; },
        [m](std::string v) { m->edit([&](core::ServiceAccountForm& f) { f.address = std::move(v); }); }, refreshers);
    column->addWidget(pair(new Labeled(QStringLiteral("Kind"), kind),
                           new Labeled(QStringLiteral("Address, or the command and its arguments"), address), 200));
    auto* bearer = new SecretField(QStringLiteral("Access token (sent as a bearer token)"));
    bindSecret(
        bearer, [m] { return m->form->bearer; },
        [m](std::string v) { m->edit([&](core::ServiceAccountForm& f) { f.bearer = std::move(v); }); }, refreshers);
    column->addWidget(new Labeled(m->form->hasSavedToken() ? QStringLiteral("Access token (saved: type a new one to replace it)")
                                                           : QStringLiteral("Access token (optional)"),
                                  bearer));
    auto* env = new LinesField(q(m->form->envText), 80, QStringLiteral("Environment, one NAME=value per line"));
    bindLines(
        env, [m] { return m->form->envText; },
        [m](std::string v) { m->edit([&](core::ServiceAccountForm& f) { f.envText = std::move(v); }); }, refreshers);
    column->addWidget(new Labeled(q(std::string("Environment for a program connector (one NAME=value per line; saved values "
                                                "show as ")
                                    + core::ServiceAccountForm::mask + " and are kept unless you change them)"),
                                  env));
    return rows;
}

QWidget* fieldInput(ServiceAccountDialogModel* m, const data::ServiceField& field, std::vector<std::function<void()>>& refreshers)
{
    const std::string env = field.env;
    auto get = [m, env] {
        const auto found = m->form->values.find(env);
        return found == m->form->values.end() ? std::string() : found->second;
    };
    auto set = [m, env](std::string value) { m->edit([&](core::ServiceAccountForm& f) { f.values[env] = std::move(value); }); };
    if (field.kind == data::FieldKind::Secret) {
        auto* secret = new SecretField(q(field.label));
        bindSecret(secret, get, set, refreshers);
        return secret;
    }
    if (field.kind == data::FieldKind::Choice) {
        ChoiceItems<std::string> items;
        for (const auto& choice : field.choices)
            items.emplace_back(choice.label, choice.value);
        auto* choice = new Choice(Binding<std::string>{get, set}, items);
        choice->setAccessibleName(q(field.label));
        refreshers.push_back([choice] { choice->refresh(); });
        return choice;
    }
    auto* plain = new PlainField(q(field.label));
    bindField(plain, get, set, refreshers);
    return plain;
}

QWidget* serviceRows(ServiceAccountDialogModel* m, QWidget* owner, const std::shared_ptr<core::Workspace>& workspace,
                     std::vector<std::function<void()>>& refreshers)
{
    auto* rows = new QWidget;
    auto* column = new QVBoxLayout(rows);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    const auto& kind = m->form->kind;
    if (!kind)
        return rows;
    column->addWidget(mutedText(q("Used through " + kind->cli
                                  + ". Ostrel keeps the values encrypted and sets them as environment variables in a shell "
                                    "on this computer when you open one from the account. Nothing is written to disk and "
                                    "nothing goes to a remote session.")));
    if (kind->modes) {
        auto* mode = new Choice(
            Binding<std::string>{[m] { return m->form->mode.value_or(""); },
                                 [m](std::string v) {
                                     m->edit([&](core::ServiceAccountForm& f) {
                                         f.mode = v.empty() ? std::nullopt : std::optional<std::string>(v);
                                     });
                                 }},
            ChoiceItems<std::string>{{"Choose\u2026", ""}, {"Test account", "test"}, {"Live account", "live"}});
        mode->setAccessibleName(QStringLiteral("Test account or Live account"));
        refreshers.push_back([mode] { mode->refresh(); });
        column->addWidget(new Labeled(QStringLiteral("Test account or Live account (required)"), mode));
        column->addWidget(mutedText(q(kind->name + " keeps test and live keys apart. Ostrel checks the key against your "
                                                   "choice, and shows TEST or LIVE on the card and to an AI tool that asks "
                                                   "to use it.")));
    }
    if (workspace)
        column->addWidget(GuideStrip::forDialog(workspace, m->form->service));
    for (const auto& field : kind->fields) {
        auto* line = new QWidget;
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        row->addWidget(fieldInput(m, field, refreshers), 1, Qt::AlignVCenter);
        if (field.file) {
            auto* choose = new StyledButton(QStringLiteral("Choose key file\u2026"), QuietButtonStyle());
            choose->setFixedWidth(140);
            choose->setAutoDefault(false);
            choose->setToolTip(QStringLiteral("Pick the file instead of pasting its text"));
            choose->setAccessibleName(q("Choose key file for " + field.label));
            QObject::connect(choose, &QPushButton::clicked, owner, [m, field] { m->chooseFile(field); });
            row->addWidget(choose, 0, Qt::AlignVCenter);
        }
        auto* labeled = new Labeled(q(m->form->caption(field)), line);
        labeled->setObjectName(q(field.env));
        column->addWidget(labeled);
    }
    if (kind->tokenPage) {
        auto* open = new TextButton(QStringLiteral("Open the page where you create it"), 12, ThemeRole::Accent);
        QObject::connect(open, &QPushButton::clicked, owner, [m] { m->openTokenPage(); });
        column->addWidget(open);
    }
    return rows;
}

} // namespace

ServiceAccountDialog::ServiceAccountDialog(std::shared_ptr<ServiceAccountDialogModel> model, SaveDraft save,
                                           std::function<void()> cancel, std::shared_ptr<core::Workspace> workspace)
    : AccountDialogFrame(q(model->title()), 580, 520, q(model->confirmTitle()),
                         [m = model.get(), save] { m->confirm(save); }, std::move(cancel)),
      m_model(std::move(model))
{
    ServiceAccountDialogModel* m = m_model.get();
    m_observations.on(m_model->form, [edited = m_edited] { *edited = true; });
    auto refreshers = std::make_shared<std::vector<std::function<void()>>>();
    auto* rows = new QWidget;
    auto* column = new QVBoxLayout(rows);
    column->setContentsMargins(0, 0, 6, 0);
    column->setSpacing(12);
    auto* name = new PlainField(QStringLiteral("Name"));
    bindField(
        name, [m] { return m->form->label; },
        [m](std::string v) { m->edit([&](core::ServiceAccountForm& f) { f.label = std::move(v); }); }, *refreshers);
    column->addWidget(new Labeled(QStringLiteral("Name (for example Work or Client A)"), name));
    column->addWidget(m->form->isMcp() ? connectorRows(m, *refreshers) : serviceRows(m, this, workspace, *refreshers));
    auto* shared = checkBox(QStringLiteral("Shared with the organisation (admins only): members can use it"));
    shared->setObjectName(QStringLiteral("shared"));
    shared->setChecked(m->form->shared);
    shared->setEnabled(m->isAdmin && m->isNew());
    if (!m->isAdmin)
        shared->setToolTip(QStringLiteral("Only an admin can create shared logins."));
    QObject::connect(shared, &QCheckBox::toggled, this,
                     [m](bool on) { m->edit([on](core::ServiceAccountForm& f) { f.shared = on; }); });
    column->addWidget(withTopGap(shared, 4));
    if (!m->form->canKeep)
        column->addWidget(mutedText(
            QStringLiteral("This login's secrets aren't in this computer's vault, so they can't be kept when you save.")));
    column->addStretch(1);

    setRows(rows);

    auto refresh = [refreshers] {
        for (const auto& refresher : *refreshers)
            refresher();
    };
    refresh();
    m_observations.on(m_model->form, refresh);
    // The note (a problem) wins over the info (a hint).
    auto showNote = [this, m] {
        if (!m->note->empty())
            setNote(q(*m->note), true);
        else
            setNote(q(*m->info), false);
    };
    m_observations.on(m_model->note, showNote);
    m_observations.on(m_model->info, showNote);
    showNote();
}

GitAccountDialog::~GitAccountDialog()
{
    dropChildren();
}

ServiceAccountDialog::~ServiceAccountDialog()
{
    dropChildren();
}

namespace {

QColor qcolor(const LogoColor& color)
{
    return QColor::fromRgbF(float(color.red), float(color.green), float(color.blue), float(color.opacity));
}

// The 38-pixel badge of a tile: a brand mark, a symbol, or initials on a hue of the id.
class TypeTile : public QPushButton {
public:
    TypeTile(const AccountTypeList::Tile& tile, QWidget* parent = nullptr) : QPushButton(parent), m_tile(tile)
    {
        setAccessibleName(q(tile.name));
        setObjectName(q("tile:" + tile.id));
        setFlat(true);
        setAutoDefault(false);
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(92);
        setFont(sized(font(), 12, QFont::Medium));
    }
    const AccountTypeList::Tile& tile() const { return m_tile; }
    QSize sizeHint() const override { return {160, std::max(92, 10 + 38 + 6 + 2 * fontMetrics().lineSpacing() + 10)}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(Theme::line(), 1.0));
        QColor fill = Theme::raised();
        if (isDown())
            fill = Theme::hover();
        painter.setBrush(fill);
        painter.drawRoundedRect(box, 10, 10);
        const QRectF badge((width() - 38) / 2.0, 10, 38, 38);
        paintBadge(painter, badge);
        painter.setPen(Theme::text());
        painter.setFont(font());
        const QRectF textRect(6, badge.bottom() + 6, width() - 12, 2 * fontMetrics().lineSpacing());
        const QString name = fontMetrics().elidedText(q(m_tile.name), Qt::ElideRight, static_cast<int>(textRect.width() * 2 - 8));
        painter.drawText(textRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, name);
        if (hasFocus()) {
            painter.setPen(QPen(Theme::accent(), 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), 9, 9);
        }
    }

private:
    void paintBadge(QPainter& painter, const QRectF& badge)
    {
        painter.setPen(Qt::NoPen);
        if (const BrandIcon* icon = BrandIcons::find(m_tile.id)) {
            const auto colors = AccountTypePicker::logoColors(icon->hex);
            painter.setBrush(qcolor(colors.back));
            painter.drawRoundedRect(badge, 9, 9);
            painter.setBrush(qcolor(colors.fore));
            painter.drawPath(SvgPathShape{icon->path, 24}.path(badge.adjusted(8, 8, -8, -8)));
            return;
        }
        if (m_tile.id == "git" || m_tile.id == data::ServiceCatalog::mcp) {
            QColor back = Theme::accent();
            back.setAlphaF(0.85f);
            painter.setBrush(back);
            painter.drawRoundedRect(badge, 9, 9);
            // Our own marks for the two general kinds; the shapes fill about 16 of the 22
            // pixels, the height of a 16-pixel symbol.
            if (const auto* path = ServiceLogo::symbolPath(m_tile.id == "git" ? "arrow.triangle.branch"
                                                                              : "puzzlepiece.extension")) {
                painter.setBrush(Qt::white);
                painter.drawPath(SvgPathShape{*path, 24}.path(badge.adjusted(8, 8, -8, -8)));
            }
            return;
        }
        painter.setBrush(qcolor(AccountTypePicker::badgeColor(m_tile.id)));
        painter.drawRoundedRect(badge, 9, 9);
        painter.setPen(Qt::white);
        painter.setFont(sized(font(), 14, QFont::Bold));
        painter.drawText(badge, Qt::AlignCenter, q(AccountTypePicker::initials(m_tile.name)));
    }

    AccountTypeList::Tile m_tile;
};

// Tiles in columns of 150 to 170, 10 apart, as many columns as the width takes.
class TileGrid : public QWidget {
public:
    explicit TileGrid(std::vector<TypeTile*> tiles) : m_tiles(std::move(tiles))
    {
        for (auto* tile : m_tiles)
            tile->setParent(this);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        const auto [columns, cell] = columnsFor(width);
        const int lines = (static_cast<int>(m_tiles.size()) + columns - 1) / columns;
        return lines <= 0 ? 0 : lines * tileHeight() + (lines - 1) * 10;
    }
    QSize sizeHint() const override { return {670, heightForWidth(670)}; }

protected:
    void resizeEvent(QResizeEvent*) override
    {
        const auto [columns, cell] = columnsFor(width());
        for (size_t i = 0; i < m_tiles.size(); ++i) {
            const int column = static_cast<int>(i) % columns;
            const int line = static_cast<int>(i) / columns;
            m_tiles[i]->setGeometry(static_cast<int>(column * (cell + 10)), line * (tileHeight() + 10),
                                    static_cast<int>(cell), tileHeight());
        }
    }

private:
    int tileHeight() const { return m_tiles.empty() ? 92 : m_tiles.front()->sizeHint().height(); }
    static std::pair<int, double> columnsFor(int width)
    {
        const int columns = std::max(1, (width + 10) / 160);
        double cell = (width - (columns - 1) * 10.0) / columns;
        cell = std::min(cell, 170.0);
        return {columns, std::max(cell, 1.0)};
    }
    std::vector<TypeTile*> m_tiles;
};

} // namespace

AccountTypePicker::AccountTypePicker(std::function<void(const std::string&)> pick, std::function<void()> cancel,
                                     QWidget* parent)
    : QWidget(parent), m_pick(std::move(pick)), m_cancel(std::move(cancel))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(0);
    layout->addWidget(new ThemedLabel(QStringLiteral("Add account"), 17, Weight::Semibold, ThemeRole::Text));
    layout->addSpacing(10);
    auto* search = new PlainField(QStringLiteral("Search account types"));
    search->setAccessibleName(QStringLiteral("Search account types"));
    search->editor()->setAccessibleName(QStringLiteral("Search account types"));
    layout->addWidget(search);
    m_list = new QWidget;
    auto* scroll = new CappedScroll(560, 380);
    scroll->setRows(m_list);
    layout->addWidget(scroll);
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(0, 10, 0, 0);
    bottom->addStretch(1);
    auto* cancelButton = ghostButton(QStringLiteral("Cancel"));
    cancelButton->setObjectName(QStringLiteral("cancel"));
    connect(cancelButton, &QPushButton::clicked, this, [this] { m_cancel(); });
    bottom->addWidget(cancelButton);
    layout->addLayout(bottom);
    auto* column = new QVBoxLayout(m_list);
    column->setContentsMargins(0, 12, 6, 0);
    column->setSpacing(16);
    search->onTextChanged([this](const QString& text) { rebuild(text); });
    rebuild(QString());
    setFixedWidth(720);
    setFocusProxy(search);
}

void AccountTypePicker::rebuild(const QString& query)
{
    auto* column = static_cast<QVBoxLayout*>(m_list->layout());
    views::clear(column);
    const auto sections = AccountTypeList::sections(s(query));
    for (const auto& section : sections) {
        auto* block = new QWidget;
        block->setObjectName(q("section:" + section.title));
        auto* blockLayout = new QVBoxLayout(block);
        blockLayout->setContentsMargins(0, 0, 0, 0);
        blockLayout->setSpacing(8);
        auto* title = new ThemedLabel(q(section.title), 11, Weight::Semibold, ThemeRole::Faint);
        title->setTextFormat(Qt::PlainText);
        blockLayout->addWidget(title);
        std::vector<TypeTile*> tiles;
        for (const auto& tile : section.tiles) {
            auto* button = new TypeTile(tile);
            connect(button, &QPushButton::clicked, this, [this, id = tile.id] { m_pick(id); });
            tiles.push_back(button);
        }
        blockLayout->addWidget(new TileGrid(std::move(tiles)));
        column->addWidget(block);
    }
    if (sections.empty()) {
        auto* empty = new ThemedLabel(QStringLiteral("No account type matches that."), 13, Weight::Regular, ThemeRole::Muted);
        empty->setObjectName(QStringLiteral("empty"));
        column->addWidget(empty);
    }
    // No credit line for logos: none ships, the tiles show initials.
    column->addStretch(1);
}

void AccountTypePicker::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::panel());
}

void AccountTypePicker::keyPressEvent(QKeyEvent* event)
{
    // Return in the search field does nothing; Escape cancels.
    if (event->key() == Qt::Key_Escape)
        m_cancel();
    else if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter)
        QWidget::keyPressEvent(event);
}

std::optional<std::string> AccountSheetsQt::pickFolder(const std::string& title, const std::string& prompt)
{
    FilePanels::followConfigHome();
    QFileDialog panel(nullptr, q(title));
    panel.setFileMode(QFileDialog::Directory);
    panel.setOption(QFileDialog::ShowDirsOnly);
    panel.setLabelText(QFileDialog::Accept, q(prompt));
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return std::nullopt;
    return s(panel.selectedFiles().front());
}

std::shared_ptr<SheetContent> AccountSheetsQt::picker(std::function<void(const std::string&)> pick, std::function<void()> cancel)
{
    return std::make_shared<WidgetSheet>([pick, cancel] { return new AccountTypePicker(pick, cancel); });
}

std::shared_ptr<SheetContent> AccountSheetsQt::gitDialog(std::shared_ptr<GitAccountDialogModel> dialog, SaveDraft save,
                                                         std::function<void()> cancel, std::shared_ptr<core::Workspace> workspace)
{
    return std::make_shared<WidgetSheet>(
        [dialog, save, cancel, workspace] { return new GitAccountDialog(dialog, save, cancel, workspace); });
}

std::shared_ptr<SheetContent> AccountSheetsQt::serviceDialog(std::shared_ptr<ServiceAccountDialogModel> dialog, SaveDraft save,
                                                             std::function<void()> cancel,
                                                             std::shared_ptr<core::Workspace> workspace)
{
    return std::make_shared<WidgetSheet>(
        [dialog, save, cancel, workspace] { return new ServiceAccountDialog(dialog, save, cancel, workspace); });
}

} // namespace ostrel::app
