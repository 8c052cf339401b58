#include "Ostrel/SignIn/SignInView.h"

#include "Ostrel/SignIn/ProviderMarks.h"
#include "Ostrel/Backups/PcTransfer.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/Prompts.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/UI/ViewText.h"
#include "OstrelData/SecondStepPolicy.h"
#include "OstrelPlatform/Http.h"

#include <QCheckBox>
#include <QDialog>
#include <QScrollArea>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

QString q(const std::string& text)
{
    return views::q(text);
}

// The card's rounded panel, drawn by the card itself wherever the scrolling puts it.
class CardPanel : public QWidget {
public:
    explicit CardPanel(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
        painter.fillPath(shape, Theme::panel());
        painter.setPen(QPen(Theme::line(), 1));
        painter.drawPath(shape);
    }
};

// A borderless text button in one colour.
class LinkButton : public QToolButton {
public:
    LinkButton(const QString& text, ThemeColor color, int pixelSize, QWidget* parent = nullptr)
        : QToolButton(parent), m_color(color)
    {
        setText(text);
        setAutoRaise(true);
        setCursor(Qt::PointingHandCursor);
        QFont font = this->font();
        font.setPixelSize(pixelSize);
        setFont(font);
        setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
        recolor();
    }

protected:
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange
            || event->type() == QEvent::EnabledChange)
            recolor();
        return QToolButton::event(event);
    }

private:
    void recolor()
    {
        QPalette colors = palette();
        QColor color = m_color.resolve();
        if (!isEnabled())
            color.setAlphaF(0.5);
        colors.setColor(QPalette::ButtonText, color);
        colors.setColor(QPalette::WindowText, color);
        if (colors != palette())
            setPalette(colors);
    }
    ThemeColor m_color;
};

// A quiet full-width button with a mark before its title.
StyledButton* markedButton(const QString& title, QWidget* mark)
{
    auto* button = new StyledButton(QString(), QuietButtonStyle());
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addStretch(1);
    row->addWidget(mark, 0, Qt::AlignVCenter);
    auto* label = new ThemedLabel(title, QuietButtonStyle().fontSize, Weight::Regular, ThemeRole::Text, button);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(label, 0, Qt::AlignVCenter);
    row->addStretch(1);
    button->setAccessibleName(title);
    return button;
}

// "Continue with Apple": black on white in the dark appearance, white on black in the light.
class AppleButton : public QPushButton {
public:
    AppleButton() : QPushButton(QStringLiteral("Continue with Apple"))
    {
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(34);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setAccessibleName(QStringLiteral("Continue with Apple"));
        QFont font = this->font();
        font.setPixelSize(13);
        font.setWeight(QFont::Medium);
        setFont(font);
    }
    bool dark() const { return ThemeController::effectiveAppearance() == Appearance::Dark; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor ground = dark() ? Qt::white : Qt::black;
        const QColor ink = dark() ? Qt::black : Qt::white;
        painter.setOpacity(isEnabled() ? (isDown() ? 0.8 : 1.0) : 0.5);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        painter.fillPath(shape, ground);
        painter.setPen(ink);
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};

} // namespace

SignInView::SignInView(std::shared_ptr<SignInModel> model, std::string site, QWidget* parent)
    : QWidget(parent), m_model(std::move(model)), m_site(std::move(site))
{
    setAutoFillBackground(false);
    // A card taller than the window (the sign-up form) scrolls instead of being cut.
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("signInScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* inner = new QWidget(scroll);
    inner->setAutoFillBackground(false);
    auto* outer = new QVBoxLayout(inner);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->addStretch(1);

    m_card = new CardPanel(inner);
    m_card->setObjectName(QStringLiteral("signInCard"));
    m_card->setFixedWidth(CardWidth);
    auto* card = new QVBoxLayout(m_card);
    card->setContentsMargins(28, 28, 28, 28);
    card->setSpacing(14);

    auto* wordmark = new ThemedLabel(QStringLiteral("ostrel"), 15, Weight::Semibold, ThemeRole::Accent, m_card);
    QFont bold = wordmark->font();
    bold.setBold(true);
    wordmark->setFont(bold);
    card->addWidget(wordmark);

    auto* title = new QVBoxLayout;
    title->setSpacing(6);
    m_heading = new ThemedLabel(QString(), 22, Weight::Semibold, ThemeRole::Text, m_card);
    m_heading->setWordWrap(true);
    m_sub = new ThemedLabel(QString(), 13, Weight::Regular, ThemeRole::Muted, m_card);
    m_sub->setWordWrap(true);
    // Both may carry names others chose (an inviting organisation's): never read as markup.
    m_heading->setTextFormat(Qt::PlainText);
    m_sub->setTextFormat(Qt::PlainText);
    title->addWidget(m_heading);
    title->addWidget(m_sub);
    card->addLayout(title);

    m_form = new QWidget(m_card);
    m_formLayout = new QVBoxLayout(m_form);
    m_formLayout->setContentsMargins(0, 0, 0, 0);
    m_formLayout->setSpacing(14);
    card->addWidget(m_form);

    m_note = new ThemedLabel(QString(), 12, Weight::Regular, ThemeRole::Muted, m_card);
    m_note->setWordWrap(true);
    m_note->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    card->addWidget(m_note);

    m_primary = new StyledButton(QString(), PrimaryButtonStyle(), m_card);
    m_primary->setObjectName(QStringLiteral("primary"));
    QObject::connect(m_primary, &QPushButton::clicked, m_primary, [this] { m_model->submit(); });
    card->addWidget(m_primary);

    m_extras = new QWidget(m_card);
    m_extrasLayout = new QVBoxLayout(m_extras);
    m_extrasLayout->setContentsMargins(0, 0, 0, 0);
    m_extrasLayout->setSpacing(14);
    card->addWidget(m_extras);

    m_switchRow = new QWidget(m_card);
    auto* switchRow = new QHBoxLayout(m_switchRow);
    switchRow->setContentsMargins(0, 0, 0, 0);
    switchRow->setSpacing(5);
    switchRow->addStretch(1);
    m_switchLead = new ThemedLabel(QString(), 12, Weight::Regular, ThemeRole::Muted, m_switchRow);
    switchRow->addWidget(m_switchLead);
    auto* link = new LinkButton(QString(), ThemeRole::Accent, 12, m_switchRow);
    link->setObjectName(QStringLiteral("switchLink"));
    m_switchButton = link;
    QObject::connect(link, &QToolButton::clicked, link, [this] { m_model->switchTapped(); });
    switchRow->addWidget(link);
    switchRow->addStretch(1);
    card->addWidget(m_switchRow);

    m_backend = new ThemedLabel(QString(), 11, Weight::Regular, ThemeRole::Muted, m_card);
    m_backend->setObjectName(QStringLiteral("backendHost"));
    m_backend->setTextFormat(Qt::PlainText);
    m_backend->setAlignment(Qt::AlignHCenter);
    m_backend->setWordWrap(true);
    card->addWidget(m_backend);

    outer->addWidget(m_card, 0, Qt::AlignHCenter);
    m_card->installEventFilter(this);
    outer->addStretch(1);
    scroll->setWidget(inner);
    frame->addWidget(scroll);

    // What makes the form or the alternatives change their pieces.
    watch(m_model->mode, [this] { schedule(Change::Structure); });
    watch(m_model->acknowledgement, [this] { schedule(Change::Structure); });
    watch(m_model->linkConfirmed, [this] { schedule(Change::Structure); });
    watch(m_model->keySaved, [this] { schedule(Change::Structure); });
    watch(m_model->useRecoveryCode, [this] { schedule(Change::Structure); });
    watch(m_model->hasPasskey, [this] { schedule(Change::Structure); });
    watch(m_model->hasTotp, [this] { schedule(Change::Structure); });
    watch(m_model->recoveryKey, [this] { schedule(Change::Structure); });
    // What is updated in place.
    for (auto* value : {&m_model->busy, &m_model->noteIsError, &m_model->googleWaiting, &m_model->savedTicked,
                        &m_model->acknowledged})
        watch(*value, [this] { schedule(Change::Values); });
    for (auto* value : {&m_model->note, &m_model->linkStatus, &m_model->email, &m_model->name, &m_model->password,
                        &m_model->confirm, &m_model->orgName, &m_model->recoverText, &m_model->resetEmail,
                        &m_model->code, &m_model->totpCode, &m_model->recoveryCode})
        watch(*value, [this] { schedule(Change::Values); });
    watch(m_model->transfer, [this] { updateTransferSheet(); });
    ThemeController::observe([this, alive = std::weak_ptr<bool>(m_alive)](Appearance) {
        if (!alive.expired())
            schedule(Change::Structure);
    });
    rebuild();
    updateTransferSheet();
}

SignInView::~SignInView()
{
    *m_alive = false;
    for (const auto& remove : m_bindings)
        remove();
    for (const auto& remove : m_watches)
        remove();
    if (m_sheet) {
        m_sheet->disconnect();
        delete m_sheet;
    }
}

template <class T> void SignInView::watch(Published<T>& value, std::function<void()> changed)
{
    const auto id = value.observe(std::move(changed));
    m_watches.push_back([&value, id] { value.removeObserver(id); });
}

QDialog* SignInView::transferSheet() const
{
    return m_sheet;
}

void SignInView::schedule(Change change)
{
    m_structural = m_structural || change == Change::Structure;
    if (m_queued)
        return;
    m_queued = true;
    // Once the model's change is over, never inside it.
    QMetaObject::invokeMethod(this, [this, alive = std::weak_ptr<bool>(m_alive)] {
        if (alive.expired())
            return;
        m_queued = false;
        if (std::exchange(m_structural, false))
            rebuild();
        else
            refresh();
    }, Qt::QueuedConnection);
}

void SignInView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), Theme::bg());
}

void SignInView::keyPressEvent(QKeyEvent* event)
{
    // Return anywhere but in a field is the primary button; a field that submits has
    // already done so, and one that does not keeps its Return.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !qobject_cast<QLineEdit*>(focusWidget())) {
        if (m_primary->isEnabled())
            m_model->submit();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// --- pieces ------------------------------------------------------------------------------------

QWidget* SignInView::plain(const QString& title, Published<std::string>& value, Return onReturn)
{
    auto* field = new PlainField(title, onReturn == Return::Submits ? std::function<void()>([this] { m_model->submit(); })
                                                : std::function<void()>([] {}));
    field->setText(q(value.get()));
    field->onTextChanged([&value](const QString& text) {
        if (value.get() != text.toStdString())
            value.set(text.toStdString());
    });
    QPointer<PlainField> guard(field);
    const auto id = value.observe([guard, &value] {
        if (guard && guard->text().toStdString() != value.get())
            guard->setText(q(value.get()));
    });
    m_bindings.push_back([&value, id] { value.removeObserver(id); });
    field->setAccessibleName(title);
    field->editor()->setAccessibleName(title);
    m_formLayout->addWidget(field);
    return field;
}

QWidget* SignInView::secret(const QString& title, Published<std::string>& value, Return onReturn)
{
    auto* field = new SecretField(title, onReturn == Return::Submits ? std::function<void()>([this] { m_model->submit(); })
                                                 : std::function<void()>([] {}));
    field->setText(q(value.get()));
    field->onTextChanged([&value](const QString& text) {
        if (value.get() != text.toStdString())
            value.set(text.toStdString());
    });
    QPointer<SecretField> guard(field);
    const auto id = value.observe([guard, &value] {
        if (guard && guard->text().toStdString() != value.get())
            guard->setText(q(value.get()));
    });
    m_bindings.push_back([&value, id] { value.removeObserver(id); });
    field->editor()->setAccessibleName(title);
    m_formLayout->addWidget(field);
    return field;
}

QCheckBox* SignInView::tick(const QString& title, Published<bool>& value)
{
    auto* box = new QCheckBox(title);
    QFont font = box->font();
    font.setPixelSize(12);
    box->setFont(font);
    box->setChecked(value.get());
    QObject::connect(box, &QCheckBox::toggled, box, [&value](bool on) {
        if (value.get() != on)
            value.set(on);
    });
    return box;
}

ThemedLabel* SignInView::note(const QString& text)
{
    auto* label = new ThemedLabel(text, 12, Weight::Regular, ThemeRole::Muted);
    label->setWordWrap(true);
    return label;
}

QWidget* SignInView::addButton(QVBoxLayout* layout, QWidget* button)
{
    layout->addWidget(button);
    m_busyDisabled.emplace_back(button);
    return button;
}

// --- building ----------------------------------------------------------------------------------

void SignInView::rebuild()
{
    for (const auto& remove : m_bindings)
        remove();
    m_bindings.clear();
    m_busyDisabled.clear();
    m_linkStatus = nullptr;
    for (QVBoxLayout* layout : {m_formLayout, m_extrasLayout}) {
        while (QLayoutItem* item = layout->takeAt(0)) {
            if (QWidget* widget = item->widget()) {
                // Out of the card at once: a lookup never finds the old pieces.
                widget->hide();
                widget->setParent(nullptr);
                widget->deleteLater();
            }
            delete item;
        }
    }
    m_shownMode = m_model->mode.get();
    buildForm();
    buildExtras();
    // Shown now, not when the layout would get round to it, so what is read or drawn next sees
    // the whole card.
    for (QVBoxLayout* layout : {m_formLayout, m_extrasLayout})
        for (int i = 0; i < layout->count(); ++i)
            if (QWidget* widget = layout->itemAt(i)->widget())
                widget->show();
    m_form->setVisible(m_formLayout->count() > 0);
    m_extras->setVisible(m_extrasLayout->count() > 0);
    refresh();
}

void SignInView::buildForm()
{
    auto& m = *m_model;
    const QString rule = QStringLiteral(
        "At least 12 characters with a capital letter, a lower-case letter and a number, or 20 or more characters of "
        "anything (a few words in a row is a good password). Common passwords are not accepted.");
    const auto acknowledgementBox = [this] {
        const auto reuse = m_model->acknowledgement.get();
        if (!reuse)
            return;
        auto* box = tick(q(std::string(security::acknowledgement(*reuse))), m_model->acknowledged);
        box->setObjectName(QStringLiteral("acknowledgement"));
        m_formLayout->addWidget(box);
    };
    switch (m.mode.get()) {
    case SignInMode::SignIn: {
        auto* email = plain(QStringLiteral("Email"), m.email, Return::Ignored);
        static_cast<PlainField*>(email)->editor()->setInputMethodHints(Qt::ImhEmailCharactersOnly);
        secret(QStringLiteral("Account password"), m.password, Return::Submits);
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addStretch(1);
        auto* forgot = new LinkButton(QStringLiteral("Forgot your account password?"), ThemeRole::Muted, 12, row);
        QObject::connect(forgot, &QToolButton::clicked, forgot, [this] { m_model->forgot(); });
        layout->addWidget(forgot);
        m_formLayout->addWidget(row);
        break;
    }
    case SignInMode::Create:
        plain(QStringLiteral("Your name"), m.name, Return::Ignored);
        plain(QStringLiteral("Email"), m.email, Return::Ignored);
        secret(QStringLiteral("Account password"), m.password, Return::Ignored);
        secret(QStringLiteral("Account password again"), m.confirm, Return::Submits);
        m_formLayout->addWidget(note(rule));
        break;
    case SignInMode::Unlock:
        break;
    case SignInMode::ResetEmail:
        plain(QStringLiteral("Email"), m.resetEmail, Return::Submits);
        break;
    case SignInMode::ResetCode:
        m_linkStatus = new ThemedLabel(q(m.linkStatus.get()), 12, Weight::Regular,
                                       m.linkConfirmed.get() ? ThemeRole::Accent : ThemeRole::Muted);
        m_linkStatus->setWordWrap(true);
        m_formLayout->addWidget(m_linkStatus);
        if (!m.linkConfirmed.get())
            plain(QStringLiteral("6-digit code from the email (optional)"), m.code, Return::Ignored)->setObjectName("code");
        secret(QStringLiteral("New account password"), m.password, Return::Ignored);
        secret(QStringLiteral("New account password again"), m.confirm, Return::Submits);
        m_formLayout->addWidget(note(rule));
        break;
    case SignInMode::VaultSetup:
        secret(QStringLiteral("Vault password"), m.password, Return::Ignored);
        secret(QStringLiteral("Vault password again"), m.confirm, Return::Submits);
        m_formLayout->addWidget(note(rule));
        if (m.newSource != NewVaultSource::Empty)
            m_formLayout->addWidget(
                note(QStringLiteral("This is a new vault, so use a new password for it. A fresh password is best practice.")));
        acknowledgementBox();
        break;
    case SignInMode::VaultUnlock:
        secret(QStringLiteral("Vault password"), m.password, Return::Submits);
        break;
    case SignInMode::Recovery: {
        auto* key = new ThemedLabel(q(m.recoveryKey.get()), 15, Weight::Regular, ThemeRole::Text);
        key->setObjectName(QStringLiteral("recoveryKey"));
        QFont mono = QFont(QStringLiteral("monospace"));
        mono.setStyleHint(QFont::Monospace);
        mono.setPixelSize(15);
        mono.setWeight(QFont::Medium);
        key->setFont(mono);
        // The card's inner width less the box's insets: the key wraps at its dashes to fit.
        key->setText(views::brokenAtDashes(key->text(), QFontMetrics(mono), CardWidth - 2 * 28 - 2 * 8));
        key->setAlignment(Qt::AlignCenter);
        key->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        auto* box = new QWidget;
        box->setObjectName(QStringLiteral("recoveryBox"));
        Theme::follow(*box, [box] {
            box->setStyleSheet(QStringLiteral("#recoveryBox { background: %1; border-radius: 8px; }").arg(Theme::raised().name()));
        });
        auto* boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(8, 14, 8, 14);
        boxLayout->addWidget(key);
        box->setFixedHeight(key->sizeHint().height() + 28);
        m_formLayout->addWidget(box);

        auto* buttons = new QWidget;
        auto* row = new QHBoxLayout(buttons);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        auto* download = new StyledButton(QStringLiteral("Download"), QuietButtonStyle());
        auto* copy = new StyledButton(QStringLiteral("Copy"), QuietButtonStyle());
        QObject::connect(download, &QPushButton::clicked, download, [this] { m_model->downloadKey(); });
        QObject::connect(copy, &QPushButton::clicked, copy, [this] { m_model->copyKey(); });
        row->addWidget(download);
        row->addWidget(copy);
        buttons->setFixedHeight(std::max(download->sizeHint().height(), copy->sizeHint().height()));
        m_formLayout->addWidget(buttons);

        auto* saved = tick(QStringLiteral("I saved this recovery key somewhere safe"), m.savedTicked);
        saved->setObjectName(QStringLiteral("savedTicked"));
        saved->setEnabled(m.keySaved.get());
        m_formLayout->addWidget(saved);
        if (!m.keySaved.get())
            m_formLayout->addWidget(note(QStringLiteral("Download or copy the key first, then tick the box.")));
        break;
    }
    case SignInMode::Org:
        plain(QStringLiteral("Organisation name"), m.orgName, Return::Submits);
        break;
    case SignInMode::Invitation: {
        m_formLayout->addWidget(note(QStringLiteral("Joining puts its policy, session recording and remote wipe in force "
                                                    "on this computer. Declining removes the invitation. Later leaves "
                                                    "every invitation waiting, to answer at your next sign-in.")));
        auto* later = new StyledButton(QStringLiteral("Later"), QuietButtonStyle());
        later->setObjectName(QStringLiteral("later"));
        later->setAccessibleName(QStringLiteral("Later"));
        QObject::connect(later, &QPushButton::clicked, later, [this] { m_model->putOffTapped(); });
        m_formLayout->addWidget(later);
        break;
    }
    case SignInMode::VaultNew:
        m_formLayout->addWidget(note(QStringLiteral("Choose how this computer gets its vault. Whichever you pick, you set "
                                                    "a vault password for it next.")));
        break;
    case SignInMode::VaultRecover:
        secret(QStringLiteral("This computer's recovery key, or a vault password it had before"), m.recoverText, Return::Ignored);
        secret(QStringLiteral("New vault password"), m.password, Return::Ignored);
        secret(QStringLiteral("New vault password again"), m.confirm, Return::Submits);
        m_formLayout->addWidget(note(rule));
        acknowledgementBox();
        break;
    case SignInMode::ChangePassword:
        secret(QStringLiteral("Temporary account password"), m.recoverText, Return::Ignored);
        secret(QStringLiteral("New account password"), m.password, Return::Ignored);
        secret(QStringLiteral("New account password again"), m.confirm, Return::Submits);
        m_formLayout->addWidget(note(rule));
        break;
    case SignInMode::SecondFactor:
        buildSecondStep();
        break;
    case SignInMode::SecondSetup: {
        m_formLayout->addWidget(note(QStringLiteral(
            "Accounts that sign in with an email and password need a second step. Add a passkey (recommended) or an "
            "authenticator app on your account page, then come back here.")));
        auto* open = new StyledButton(QStringLiteral("Open ") + q(m_site) + QStringLiteral("/account"), QuietButtonStyle());
        open->setObjectName(QStringLiteral("accountPage"));
        QObject::connect(open, &QPushButton::clicked, open, [this] {
            const std::string address = data::SecondStepPolicy::setupUrl(m_site);
            if (platform::Http::isValidUrl(address) && m_model->openAddress)
                m_model->openAddress(address);
        });
        m_formLayout->addWidget(open);
        break;
    }
    }
}

void SignInView::buildSecondStep()
{
    auto& m = *m_model;
    const auto caption = [this](const QString& text) {
        auto* label = new ThemedLabel(text, 12, Weight::Regular, ThemeRole::Text);
        QFont font = label->font();
        font.setWeight(QFont::Medium);
        label->setFont(font);
        m_formLayout->addWidget(label);
    };
    const auto monospaced = [](QWidget* field) {
        QFont mono(QStringLiteral("monospace"));
        mono.setStyleHint(QFont::Monospace);
        mono.setPixelSize(14);
        static_cast<PlainField*>(field)->editor()->setFont(mono);
    };
    if (m.useRecoveryCode.get()) {
        caption(QStringLiteral("Recovery code"));
        monospaced(plain(QStringLiteral("Recovery code"), m.recoveryCode, Return::Submits));
        m_formLayout->addWidget(note(QStringLiteral("Each recovery code works once. Lost your phone or passkey? "
                                                    "Afterwards, remove it and set up a new one on ")
                                     + q(m_site) + QStringLiteral(".")));
    } else {
        if (m.hasPasskey.get()) {
            auto* button = new StyledButton(QString(), QuietButtonStyle());
            button->setObjectName(QStringLiteral("usePasskey"));
            auto* row = new QHBoxLayout(button);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(8);
            row->addStretch(1);
            row->addWidget(new PasskeyGlyph(16, button), 0, Qt::AlignVCenter);
            auto* text = new ThemedLabel(QStringLiteral("Use your passkey"), 14, Weight::Regular, ThemeRole::Text, button);
            auto* badge = new ThemedLabel(QStringLiteral("Recommended"), 11, Weight::Semibold, ThemeRole::Accent, button);
            for (auto* label : {text, badge}) {
                label->setAttribute(Qt::WA_TransparentForMouseEvents);
                row->addWidget(label, 0, Qt::AlignVCenter);
            }
            row->addStretch(1);
            button->setAccessibleName(QStringLiteral("Use your passkey (Recommended)"));
            QObject::connect(button, &QPushButton::clicked, button, [this] { m_model->usePasskey(); });
            m_formLayout->addWidget(button);
            m_formLayout->addWidget(note(QStringLiteral("Your computer asks for your passkey's PIN: the passkey you added on ")
                                         + q(m_site)
                                         + QStringLiteral(" (on this computer, or your phone or security key).")));
        }
        if (m.hasTotp.get()) {
            caption(QStringLiteral("Code from your authenticator app"));
            auto* field = plain(QStringLiteral("6-digit code"), m.totpCode, Return::Submits);
            static_cast<PlainField*>(field)->editor()->setAccessibleName(
                QStringLiteral("6-digit code from your authenticator app"));
            monospaced(field);
        }
    }
    auto* toggle = new LinkButton(m.useRecoveryCode.get() ? QStringLiteral("Back") : QStringLiteral("Use a recovery code"),
                                  ThemeRole::Accent, 12);
    toggle->setObjectName(QStringLiteral("toggleRecoveryCode"));
    QObject::connect(toggle, &QToolButton::clicked, toggle, [this] { m_model->toggleRecoveryCode(); });
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(toggle);
    layout->addStretch(1);
    m_formLayout->addWidget(row);
}

void SignInView::buildExtras()
{
    auto& m = *m_model;
    auto* layout = m_extrasLayout;
    const auto quiet = [&](const QString& title, std::function<void()> action) {
        auto* button = new StyledButton(title, QuietButtonStyle());
        button->setAccessibleName(title);
        QObject::connect(button, &QPushButton::clicked, button, std::move(action));
        return button;
    };
    const auto passkey = [&] {
        auto* button = markedButton(QStringLiteral("Sign in with a passkey"), new PasskeyGlyph(16));
        button->setToolTip(QStringLiteral("Your computer asks for your passkey's PIN, or a phone or security key with "
                                          "your Ostrel passkey."));
        QObject::connect(button, &QPushButton::clicked, button, [this] { m_model->passkeySignIn(); });
        addButton(layout, button);
    };
    const auto providers = [&] {
        auto* apple = new AppleButton;
        apple->setObjectName(QStringLiteral("apple"));
        QObject::connect(apple, &QPushButton::clicked, apple, [this] { m_model->signInWith("apple"); });
        addButton(layout, apple);
        auto* google = markedButton(QStringLiteral("Continue with Google"), new GoogleMark(16));
        QObject::connect(google, &QPushButton::clicked, google, [this] { m_model->signInWith("google"); });
        addButton(layout, google);
        auto* microsoft = markedButton(QStringLiteral("Continue with Microsoft"), new MicrosoftMark(16));
        QObject::connect(microsoft, &QPushButton::clicked, microsoft, [this] { m_model->signInWith("azure"); });
        addButton(layout, microsoft);
        addButton(layout, quiet(QStringLiteral("Continue with GitHub"), [this] { m_model->signInWith("github"); }));
    };
    switch (m.mode.get()) {
    case SignInMode::SignIn:
        passkey();
        providers();
        addButton(layout, quiet(QStringLiteral("Sign in with your organisation (SSO)"), [this] { m_model->sso(); }));
        break;
    case SignInMode::Create: {
        const QString origin = QStringLiteral("https://") + q(m_site);
        auto* terms = note(QStringLiteral("By creating an account you accept the <a href=\"%1/terms\">Terms of Use</a> and "
                                          "the <a href=\"%1/privacy\">Privacy Policy</a>.")
                               .arg(origin.toHtmlEscaped()));
        terms->setObjectName(QStringLiteral("terms"));
        terms->setTextFormat(Qt::RichText);
        terms->setOpenExternalLinks(false);
        QObject::connect(terms, &QLabel::linkActivated, terms, [this](const QString& link) {
            if (m_model->openAddress)
                m_model->openAddress(link.toStdString());
        });
        layout->addWidget(terms);
        providers();
        break;
    }
    case SignInMode::VaultUnlock: {
        // One under the other: side by side the two do not fit the card's width.
        auto* row = new QWidget;
        auto* lines = new QVBoxLayout(row);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(6);
        auto* forgot = new LinkButton(QStringLiteral("Forgot your vault password?"), ThemeRole::Muted, 12, row);
        QObject::connect(forgot, &QToolButton::clicked, forgot, [this] { m_model->forgotVaultPassword(); });
        auto* fresh = new LinkButton(QStringLiteral("I don't have it: start a new vault"), ThemeRole::Muted, 12, row);
        QObject::connect(fresh, &QToolButton::clicked, fresh, [this] { startNewVault(); });
        lines->addWidget(forgot, 0, Qt::AlignLeft);
        lines->addWidget(fresh, 0, Qt::AlignLeft);
        layout->addWidget(row);
        break;
    }
    case SignInMode::VaultNew: {
        auto* bring = quiet(QStringLiteral("Bring it from another PC…"), [this] {
            if (m_model->bringFromAnotherPc)
                m_model->bringFromAnotherPc();
        });
        bring->setObjectName(QStringLiteral("bringFromAnotherPc"));
        addButton(layout, bring);
        addButton(layout, quiet(QStringLiteral("Restore from a backup…"), [this] { m_model->restoreFromBackup(); }));
        break;
    }
    case SignInMode::VaultRecover:
        addButton(layout, quiet(QStringLiteral("Restore from a backup…"), [this] { m_model->restoreFromBackup(); }));
        addButton(layout, quiet(QStringLiteral("I don't have it: start a new vault"), [this] { startNewVault(); }));
        break;
    default:
        break;
    }
}

void SignInView::startNewVault()
{
    const bool yes = Prompts::confirm(
        "Start a new vault?",
        "Without this computer's recovery key or its password the vault here can't be opened. It is set aside (not "
        "deleted), and you start with a new empty vault on this computer. Restore a backup to fill it again.\n\nContinue?",
        "Continue", Destructive::Yes);
    if (!yes)
        return;
    m_model->newSource = NewVaultSource::Empty;
    m_model->newContents.reset();
    m_model->showVaultPassword();
}

void SignInView::refresh()
{
    auto& m = *m_model;
    m_heading->setText(q(m.heading()));
    // The appearance may have changed since these were made.
    m_heading->setColor(ThemeRole::Text);
    m_switchLead->setColor(ThemeRole::Muted);
    m_sub->setText(q(m.sub()));
    m_sub->setVisible(!m.sub().empty());
    m_form->setEnabled(!m.busy.get());
    m_note->setText(q(m.note.get()));
    m_note->setColor(m.noteIsError.get() ? ThemeRole::Danger : ThemeRole::Muted);
    m_note->setVisible(!m.note.get().empty());
    m_primary->setText(q(m.submitTitle()));
    m_primary->setEnabled(m.canSubmit());
    for (const auto& button : m_busyDisabled)
        if (button)
            button->setEnabled(!m.busy.get());
    if (m_linkStatus) {
        m_linkStatus->setText(q(m.linkStatus.get()));
        m_linkStatus->setColor(m.linkConfirmed.get() ? ThemeRole::Accent : ThemeRole::Muted);
    }
    if (auto* saved = m_form->findChild<QCheckBox*>(QStringLiteral("savedTicked")))
        saved->setChecked(m.savedTicked.get());
    if (auto* box = m_form->findChild<QCheckBox*>(QStringLiteral("acknowledgement")))
        box->setChecked(m.acknowledged.get());

    m_backend->setText(q(m.backendLine()));
    m_backend->setColor(ThemeRole::Muted);
    m_backend->setVisible(!m.backendLine().empty());
    std::optional<SwitchLink> link = m.switchLink();
    if (m.googleWaiting.get())
        link = SwitchLink{"", "Cancel"};
    m_switchRow->setVisible(link.has_value());
    if (link) {
        m_switchLead->setText(q(link->lead));
        m_switchLead->setVisible(!link->lead.empty());
        m_switchButton->setText(q(link->title));
    }
    fitCard();
    update();
}

void SignInView::fitCard()
{
    // The card is exactly its width, and as high as its wrapped texts need at that width.
    QLayout* layout = m_card->layout();
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(CardWidth)
                                                   : layout->totalSizeHint().height();
    if (m_card->height() != height || m_card->minimumHeight() != height)
        m_card->setFixedHeight(height);
    // The scrolled area is never shorter than the card with its margins: the rest scrolls.
    m_card->parentWidget()->setMinimumHeight(height + 2 * 20);
}

bool SignInView::eventFilter(QObject* watched, QEvent* event)
{
    // A piece that was polished or changed its text asks for a new layout: the height follows.
    if (watched == m_card && event->type() == QEvent::LayoutRequest)
        fitCard();
    return QWidget::eventFilter(watched, event);
}

void SignInView::updateTransferSheet()
{
    const auto model = m_model->transfer.get();
    if (!model) {
        if (m_sheet) {
            QDialog* sheet = m_sheet;
            m_sheet = nullptr;
            m_sheetContent = nullptr;
            m_sheetModel.reset();
            sheet->disconnect();
            sheet->hide();
            sheet->deleteLater();
        }
        return;
    }
    if (m_sheet && m_sheetModel == model)
        return;
    auto* dialog = new QDialog(window());
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(QStringLiteral("Ostrel"));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_sheetContent = new TransferDestinationDialog(model, [this] { m_model->closeTransfer(); }, dialog);
    m_sheetModel = model;
    layout->addWidget(m_sheetContent);
    // Dismissed some other way: the receiving side ends all the same.
    QObject::connect(dialog, &QDialog::finished, this, [this] { m_model->closeTransfer(); });
    m_sheet = dialog;
    dialog->open();
}

} // namespace ostrel::app
