#pragma once
// The form that edits a terminal look: font, size, line spacing, cursor, colour scheme, the
// on/off settings, optional custom colours with the sixteen ANSI colours, and a live preview
// under it all. Every control writes the model at once; whether and when a change is saved is
// the owning screen's business. The form keeps nothing of its own and redraws from the model
// after each change. Main thread.

#include "Ostrel/Appearance/AppearanceEditorModel.h"

#include <QColor>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QCheckBox;

namespace ostrel::app {

class Choice;
class TerminalPreview;
class TextButton;

// A small square of one colour that opens the colour picker.
class ColourWell : public QPushButton {
public:
    ColourWell(const QString& accessibleName, bool withAlpha, QSize size, QWidget* parent = nullptr);
    void setColour(const QColor& colour);
    QColor colour() const { return m_colour; }
    bool withAlpha() const { return m_withAlpha; }
    QSize sizeHint() const override { return m_size; }
    QSize minimumSizeHint() const override { return m_size; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_colour;
    bool m_withAlpha;
    QSize m_size;
};

class AppearanceEditor : public QWidget {
public:
    AppearanceEditor(std::shared_ptr<AppearanceEditorModel> model, std::optional<core::TerminalLook> under,
                     bool allowMatch, QWidget* parent = nullptr);
    ~AppearanceEditor() override;

    const AppearanceRules& rules() const { return m_rules; }

    // 32-bit 0xAARRGGBB to a colour and back; a colour without an sRGB form gives opaque black.
    static QColor color(uint32_t argb);
    static uint32_t argb(const QColor& colour);
    // The family the built-in appearance really gets on this computer, for the Default entry.
    static QString defaultFamily();

    // How a well asks for a colour: the chosen one, or nothing when the person cancelled. The
    // standard colour dialog unless replaced (tests).
    using Picker = std::function<std::optional<QColor>(const QColor& initial, bool withAlpha, const QString& title,
                                                       QWidget* parent)>;
    static void setPicker(Picker picker);

    // The controls, for the tests and the screenshots.
    Choice* menu(const QString& caption) const;
    QCheckBox* checkBox(const QString& text) const;
    TextButton* coloursButton() const { return m_coloursButton; }
    QWidget* coloursSection() const { return m_colours; }
    ColourWell* well(const QString& accessibleName) const;
    TextButton* schemeColoursButton() const { return m_schemeColours; }
    TerminalPreview* preview() const { return m_preview; }

private:
    void refresh();
    void pick(ColourWell* well, const std::function<void(uint32_t)>& write);

    std::shared_ptr<AppearanceEditorModel> m_model;
    AppearanceRules m_rules;
    uint64_t m_observer = 0;
    TextButton* m_coloursButton = nullptr;
    QWidget* m_colours = nullptr;
    TextButton* m_schemeColours = nullptr;
    TerminalPreview* m_preview = nullptr;
    std::vector<std::pair<QString, Choice*>> m_menus;
    std::vector<ColourWell*> m_wells;
    std::vector<std::function<void()>> m_refreshers;
};

} // namespace ostrel::app
