#pragma once
// The pieces every Settings card is drawn from: texts in the muted and danger colours,
// bordered cards, leading-aligned stacks, compact buttons and check boxes in the cards' font,
// and the write of one on/off switch of the open vault. Main thread.

#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/ViewText.h"
#include "Ostrel/UI/Controls.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <functional>
#include <string>
#include <string_view>

namespace ostrel::app {

class AppState;

namespace CardKit {
    inline QString q(const std::string& text) { return views::q(text); }
    inline QString q(std::string_view text) { return views::q(text); }

    // A wrapping text in the cards' 12-pixel font.
    ThemedLabel* text(const QString& text, ThemeRole role, int size = 12);
    inline ThemedLabel* muted(const QString& value, int size = 12) { return text(value, ThemeRole::Muted, size); }
    QWidget* card(QWidget* content);
    QVBoxLayout* stack(QWidget* owner, int spacing);
    QHBoxLayout* row(int spacing);
    StyledButton* quiet(const QString& title, std::function<void()> run);
    StyledButton* primary(const QString& title, std::function<void()> run);
    QCheckBox* check(const QString& title, bool on, int size, std::function<void(bool)> changed);
    // A header carrying its lower-case view identifier as its object name.
    SectionHeader* header(const QString& title, const QString& identifier);

    // Stores one switch of the open vault's settings map (on removes the key, off stores "off").
    // A write that fails is told as "Couldn't save that"; then the cards are drawn again from
    // what the vault holds, with or without a vault.
    void writeSwitch(AppState& app, std::string_view key, bool on);
    // The same report and redraw around any change of the vault's settings.
    void change(AppState& app, const std::function<void()>& write);
    // Raises the vault version, so every view of the vault's settings draws again.
    void redraw(AppState& app);
} // namespace CardKit

} // namespace ostrel::app
