#include "Ostrel/Settings/NewRecoveryKeyDialog.h"

#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/ViewText.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

constexpr int Width = 480;

ThemedLabel* note(const QString& text)
{
    auto* label = new ThemedLabel(text, 12, Weight::Regular, ThemeRole::Muted);
    label->setWordWrap(true);
    return label;
}

} // namespace

NewRecoveryKeyDialog::NewRecoveryKeyDialog(std::shared_ptr<NewRecoveryKeyModel> model, QWidget* parent)
    : QWidget(parent), m_model(std::move(model))
{
    setObjectName(QStringLiteral("newRecoveryKey"));
    new QVBoxLayout(this);
    layout()->setContentsMargins(0, 0, 0, 0);
    QPointer<NewRecoveryKeyDialog> self(this);
    m_model->changed = [self] {
        if (self)
            self->rebuild();
    };
    rebuild();
}

void NewRecoveryKeyDialog::rebuild()
{
    while (auto* item = layout()->takeAt(0)) {
        if (auto* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    auto& model = *m_model;
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    QList<QWidget*> buttons;
    auto* cancel = new StyledButton(QStringLiteral("Cancel"), CompactQuietStyle(Danger::No));
    cancel->setShortcut(Qt::Key_Escape);
    connect(cancel, &QPushButton::clicked, cancel, [model = m_model] { model->cancel(); });
    buttons << cancel;
    if (!model.key) {
        column->addWidget(note(QStringLiteral(
            "The recovery key opens this computer's vault if you forget your vault password. Making a new one "
            "replaces the old one, for example when the old one may have been seen by someone else. Enter your "
            "vault password to continue.")));
        auto* field = new SecretField(QStringLiteral("Vault password"), [model = m_model] { model->make(); });
        field->setObjectName(QStringLiteral("vaultPassword"));
        field->setText(views::q(model.password));
        field->onTextChanged([model = m_model](const QString& text) { model->password = text.toStdString(); });
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(new ThemedLabel(QStringLiteral("Vault password"), 12, Weight::Regular, ThemeRole::Text));
        line->addWidget(field, 1);
        column->addWidget(row);
        auto* go = new StyledButton(QStringLiteral("Continue"), CompactPrimaryStyle());
        go->setDefault(true);
        go->setEnabled(!model.busy);
        connect(go, &QPushButton::clicked, go, [model = m_model] { model->make(); });
        buttons << go;
        field->editor()->setFocus();
    } else {
        column->addWidget(note(QStringLiteral(
            "This is the new recovery key for the vault on this computer. Save it somewhere safe: Ostrel shows it "
            "once and never stores or sends it. The old key stops working when you finish.")));
        auto* key = new QLabel(views::q(*model.key));
        key->setObjectName(QStringLiteral("recoveryKey"));
        key->setTextInteractionFlags(Qt::TextSelectableByMouse);
        key->setAlignment(Qt::AlignCenter);
        QFont mono(QStringLiteral("monospace"));
        mono.setStyleHint(QFont::Monospace);
        mono.setPixelSize(15);
        mono.setWeight(QFont::Medium);
        key->setFont(mono);
        // The frame's inner width: the key wraps at its dashes to fit.
        key->setText(views::brokenAtDashes(key->text(), QFontMetrics(mono), Width - 2 * 22 - 16));
        key->setContentsMargins(0, 14, 0, 14);
        Theme::follow(*key, [key] {
            key->setStyleSheet(QStringLiteral("QLabel{background:%1;color:%2;border-radius:8px;}")
                                   .arg(Theme::color(ThemeRole::Raised).name(), Theme::color(ThemeRole::Text).name()));
        });
        column->addWidget(key);
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        auto* download = new StyledButton(QStringLiteral("Download"), CompactQuietStyle(Danger::No));
        connect(download, &QPushButton::clicked, download, [model = m_model] { model->download(); });
        auto* copy = new StyledButton(QStringLiteral("Copy"), CompactQuietStyle(Danger::No));
        connect(copy, &QPushButton::clicked, copy, [model = m_model] { model->copy(); });
        line->addWidget(download);
        line->addWidget(copy);
        line->addStretch(1);
        column->addWidget(row);
        auto* tick = new QCheckBox(QStringLiteral("I saved this recovery key somewhere safe"));
        tick->setChecked(model.ticked);
        tick->setEnabled(model.saved);
        connect(tick, &QCheckBox::toggled, tick, [model = m_model](bool on) { model->setTicked(on); });
        column->addWidget(tick);
        auto* use = new StyledButton(QStringLiteral("Use the new key"), CompactPrimaryStyle());
        use->setEnabled(model.ticked);
        connect(use, &QPushButton::clicked, use, [model = m_model] { model->finish(); });
        buttons << use;
    }
    layout()->addWidget(new DialogFrame(QStringLiteral("New recovery key"), Width, views::q(model.status),
                                        model.isError, content, buttons));
}

} // namespace ostrel::app
