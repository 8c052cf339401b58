#include "Ostrel/Settings/CardKit.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Settings/CardRules.h"
#include "Ostrel/UI/Prompts.h"

namespace ostrel::app::CardKit {

ThemedLabel* text(const QString& value, ThemeRole role, int size)
{
    auto* label = new ThemedLabel(value, size, Weight::Regular, role);
    label->setWordWrap(true);
    return label;
}

QWidget* card(QWidget* content)
{
    return new Card(ThemeRole::Line, 14, content);
}

QVBoxLayout* stack(QWidget* owner, int spacing)
{
    auto* column = new QVBoxLayout(owner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    column->setAlignment(Qt::AlignTop);   // full width, so wrapped texts get their height
    return column;
}

QHBoxLayout* row(int spacing)
{
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(spacing);
    return line;
}

StyledButton* quiet(const QString& title, std::function<void()> run)
{
    auto* button = new StyledButton(title, CompactQuietStyle(Danger::No));
    if (run)
        QObject::connect(button, &QPushButton::clicked, button, [run = std::move(run)] { run(); });
    return button;
}

StyledButton* primary(const QString& title, std::function<void()> run)
{
    auto* button = new StyledButton(title, CompactPrimaryStyle());
    if (run)
        QObject::connect(button, &QPushButton::clicked, button, [run = std::move(run)] { run(); });
    return button;
}

QCheckBox* check(const QString& title, bool on, int size, std::function<void(bool)> changed)
{
    auto* box = new QCheckBox(title);
    QFont font = box->font();
    font.setPixelSize(size);
    box->setFont(font);
    box->setChecked(on);
    QObject::connect(box, &QCheckBox::toggled, box, [changed = std::move(changed)](bool value) { changed(value); });
    return box;
}

SectionHeader* header(const QString& title, const QString& identifier)
{
    auto* made = new SectionHeader(title);
    made->setObjectName(identifier);
    return made;
}

void redraw(AppState& app)
{
    app.vaultVersion.set(app.vaultVersion.get() + 1);
}

void change(AppState& app, const std::function<void()>& write)
{
    try {
        write();
    } catch (const std::exception& error) {
        Prompts::failed("Couldn't save that", error);
    }
    redraw(app);
}

void writeSwitch(AppState& app, std::string_view key, bool on)
{
    const auto workspace = app.workspace.get();
    if (!workspace) {
        redraw(app);
        return;
    }
    change(app, [&] { workspace->setSetting(key, SettingSwitch::valueFor(on)); });
}

} // namespace ostrel::app::CardKit
