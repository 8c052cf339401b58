#include "Ostrel/Appearance/AppearanceEditor.h"

#include "Ostrel/UI/ViewText.h"
#include "Ostrel/Appearance/TerminalPreview.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/FormRows.h"
#include "Ostrel/UI/Theme.h"
#include "OstrelTerminalView/TerminalView.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <mutex>

namespace ostrel::app {

using core::TerminalLook;

namespace {

std::mutex pickerLock;
AppearanceEditor::Picker& pickerSeam()
{
    static AppearanceEditor::Picker picker;
    return picker;
}

QFont sized(QFont font, int pixelSize)
{
    font.setPixelSize(pixelSize);
    return font;
}

// The toolkit's installed families for the font list; Qt's fixed-pitch test asks fontconfig.
std::vector<FontFamily> installedFamilies()
{
    std::vector<FontFamily> out;
    for (const QString& family : QFontDatabase::families())
        out.push_back({family.toStdString(), QFontDatabase::isFixedPitch(family)});
    return out;
}

QWidget* hstack(std::initializer_list<std::pair<QWidget*, int>> columns, int spacing, Qt::Alignment align)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (const auto& [widget, width] : columns) {
        if (width > 0)
            widget->setFixedWidth(width);
        layout->addWidget(widget, width > 0 ? 0 : 1, align);
    }
    return row;
}

// The custom colours' rounded ground in Theme::raised.
class ColourSection : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::raised());
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
};

} // namespace

ColourWell::ColourWell(const QString& accessibleName, bool withAlpha, QSize size, QWidget* parent)
    : QPushButton(parent), m_withAlpha(withAlpha), m_size(size)
{
    setAccessibleName(accessibleName);
    setToolTip(accessibleName);
    setAutoDefault(false);
    setFixedSize(size);
    setCursor(Qt::PointingHandCursor);
}

void ColourWell::setColour(const QColor& colour)
{
    if (colour == m_colour)
        return;
    m_colour = colour;
    update();
}

void ColourWell::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(area, 4, 4);
    painter.setClipPath(shape);
    if (m_colour.alpha() < 255) {
        // A checkerboard under a translucent colour shows how see-through it is.
        const int cell = 5;
        for (int y = 0; y < height(); y += cell)
            for (int x = 0; x < width(); x += cell)
                painter.fillRect(x, y, cell, cell, ((x + y) / cell) % 2 ? QColor(200, 200, 200) : QColor(255, 255, 255));
    }
    painter.fillRect(rect(), m_colour);
    painter.setClipping(false);
    painter.setPen(QPen(hasFocus() ? Theme::accent() : Theme::line(), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shape);
}

QColor AppearanceEditor::color(uint32_t argb)
{
    return QColor(int(argb >> 16 & 0xFF), int(argb >> 8 & 0xFF), int(argb & 0xFF), int(argb >> 24 & 0xFF));
}

uint32_t AppearanceEditor::argb(const QColor& colour)
{
    const QColor rgb = colour.isValid() ? colour.toRgb() : QColor();
    if (!rgb.isValid())
        return 0xFF000000u;
    return AppearanceRules::argb(rgb.alphaF(), rgb.redF(), rgb.greenF(), rgb.blueF());
}

QString AppearanceEditor::defaultFamily()
{
    // What the built-in appearance's family list really gives here, not the list itself.
    const QFont font = terminal::TerminalView::baseFont(terminal::TerminalAppearance::DefaultFontFamily, 13);
    return QFontInfo(font).family();
}

void AppearanceEditor::setPicker(Picker picker)
{
    std::lock_guard lock(pickerLock);
    pickerSeam() = std::move(picker);
}

AppearanceEditor::AppearanceEditor(std::shared_ptr<AppearanceEditorModel> model, std::optional<TerminalLook> under,
                                   bool allowMatch, QWidget* parent)
    : QWidget(parent), m_model(model),
      m_rules(model, std::move(under), allowMatch, [] { return ThemeController::effective(); })
{
    static std::once_flag fontsSource;
    std::call_once(fontsSource, [] { AppearanceEditorModel::setFontSource(installedFamilies); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto& rules = m_rules;
    const auto menu = [this](const QString& caption, auto binding, auto items) {
        auto* choice = new Choice(std::move(binding), std::move(items));
        m_menus.emplace_back(caption, choice);
        m_refreshers.push_back([choice] { choice->refresh(); });
        return new Labeled(caption, choice);
    };
    using Text = std::optional<std::string>;
    using Number = std::optional<double>;

    layout->addWidget(hstack(
        {{menu("Font",
               Binding<Text>{[&rules] { return rules.fontFamily(); }, [&rules](Text v) { rules.setFontFamily(std::move(v)); }},
               AppearanceRules::fontItems(defaultFamily().toStdString(), AppearanceEditorModel::monospacedFonts())),
          0},
         {menu("Size", Binding<Number>{[&rules] { return rules.fontSize(); }, [&rules](Number v) { rules.setFontSize(v); }},
               AppearanceRules::sizeItems()),
          130}},
        12, Qt::AlignTop));
    layout->addWidget(hstack(
        {{menu("Line spacing",
               Binding<Number>{[&rules] { return rules.lineHeight(); }, [&rules](Number v) { rules.setLineHeight(v); }},
               AppearanceRules::lineHeightItems()),
          0},
         {menu("Cursor",
               Binding<Text>{[&rules] { return rules.cursor(); }, [&rules](Text v) { rules.setCursor(std::move(v)); }},
               AppearanceRules::cursorItems()),
          0},
         {menu("Terminal colours",
               Binding<Text>{[&rules] { return rules.scheme(); }, [&rules](Text v) { rules.setScheme(std::move(v)); }},
               rules.schemeItems()),
          0}},
        12, Qt::AlignTop));

    // Alt always acts as Meta in the terminal here, so that switch is not offered.
    auto* boxes = new QWidget;
    auto* boxRow = new QHBoxLayout(boxes);
    boxRow->setContentsMargins(0, 0, 0, 0);
    boxRow->setSpacing(22);
    for (const auto& [label, field] : {std::pair{"Bold text", &TerminalLook::bold},
                                       std::pair{"Blinking cursor", &TerminalLook::cursorBlink}}) {
        auto* box = new QCheckBox(views::q(label));
        box->setFont(sized(box->font(), 12));
        QObject::connect(box, &QCheckBox::clicked, this, [this, field](bool on) { m_rules.setFlag(field, on); });
        m_refreshers.push_back([this, box, field] { box->setChecked(m_rules.flag(field)); });
        boxRow->addWidget(box, 0, Qt::AlignVCenter);
    }
    boxRow->addStretch(1);
    layout->addWidget(boxes);

    m_coloursButton = new TextButton(QString(), 12, ThemeRole::Accent);
    QObject::connect(m_coloursButton, &QPushButton::clicked, this,
                     [this] { m_model->showColours.set(!m_model->showColours.get()); });
    layout->addWidget(m_coloursButton, 0, Qt::AlignLeft);

    m_colours = new ColourSection;
    auto* colours = new QVBoxLayout(m_colours);
    colours->setContentsMargins(10, 10, 10, 10);
    colours->setSpacing(8);

    auto* mains = new QHBoxLayout;
    mains->setSpacing(18);
    for (const auto& [label, field] :
         {std::pair{"Text", &TerminalLook::foreground}, std::pair{"Background", &TerminalLook::background},
          std::pair{"Cursor", &TerminalLook::cursorColor}, std::pair{"Selection", &TerminalLook::selectionColor}}) {
        const QString name = views::q(label);
        auto* well = new ColourWell(name + " colour", true, QSize(36, 22));
        m_wells.push_back(well);
        QObject::connect(well, &QPushButton::clicked, this,
                         [this, well, field] { pick(well, [this, field](uint32_t c) { m_rules.setSwatch(field, c); }); });
        m_refreshers.push_back([this, well, field] { well->setColour(color(m_rules.swatch(field))); });
        auto* caption = new ThemedLabel(name, 12, Weight::Regular, ThemeRole::Text);
        auto* pair = new QHBoxLayout;
        pair->setSpacing(6);
        pair->addWidget(well, 0, Qt::AlignVCenter);
        pair->addWidget(caption, 0, Qt::AlignVCenter);
        mains->addLayout(pair);
    }
    mains->addStretch(1);
    colours->addLayout(mains);

    auto* ansi = new QVBoxLayout;
    ansi->setSpacing(4);
    auto* ansiCaption = new ThemedLabel(
        QStringLiteral("The 16 ANSI colours (black, red, green, yellow, blue, magenta, cyan, white; then the bright ones)"),
        11, Weight::Regular, ThemeRole::Muted);
    ansiCaption->setWordWrap(true);
    ansi->addWidget(ansiCaption);
    for (int row = 0; row < 2; ++row) {
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        for (int column = 0; column < 8; ++column) {
            const int index = row * 8 + column;
            auto* well = new ColourWell(QStringLiteral("ANSI colour %1").arg(index), false, QSize(22, 22));
            m_wells.push_back(well);
            QObject::connect(well, &QPushButton::clicked, this,
                             [this, well, index] { pick(well, [this, index](uint32_t c) { m_rules.setAnsi(index, c); }); });
            m_refreshers.push_back([this, well, index] { well->setColour(color(m_rules.ansi(index))); });
            line->addWidget(well, 0, Qt::AlignVCenter);
        }
        line->addStretch(1);
        ansi->addLayout(line);
    }
    colours->addLayout(ansi);

    m_schemeColours = new TextButton(QStringLiteral("Use the scheme's colours"), 12, ThemeRole::Accent);
    QObject::connect(m_schemeColours, &QPushButton::clicked, this, [this] { m_rules.useSchemeColours(); });
    colours->addWidget(m_schemeColours, 0, Qt::AlignLeft);
    layout->addWidget(m_colours);

    m_preview = new TerminalPreview(m_rules.resolved());
    layout->addWidget(m_preview);

    m_observer = m_model->observe([this] { refresh(); });
    refresh();
}

AppearanceEditor::~AppearanceEditor()
{
    m_model->removeObserver(m_observer);
}

void AppearanceEditor::refresh()
{
    for (const auto& refresher : m_refreshers)
        refresher();
    const bool shown = m_model->showColours.get();
    m_coloursButton->setText(shown ? QStringLiteral("Hide custom colours") : QStringLiteral("Custom colours\u2026"));
    m_coloursButton->updateGeometry();
    m_colours->setVisible(shown);
    m_preview->setAppearance(m_rules.resolved());
    m_colours->update();
}

void AppearanceEditor::pick(ColourWell* well, const std::function<void(uint32_t)>& write)
{
    Picker picker;
    {
        std::lock_guard lock(pickerLock);
        picker = pickerSeam();
    }
    const QString title = well->accessibleName();
    std::optional<QColor> chosen;
    if (picker) {
        chosen = picker(well->colour(), well->withAlpha(), title, this);
    } else {
        const QColor got = QColorDialog::getColor(
            well->colour(), this, title,
            well->withAlpha() ? QColorDialog::ShowAlphaChannel : QColorDialog::ColorDialogOptions());
        if (got.isValid())
            chosen = got;
    }
    if (chosen)
        write(argb(*chosen));
}

Choice* AppearanceEditor::menu(const QString& caption) const
{
    for (const auto& [name, choice] : m_menus)
        if (name == caption)
            return choice;
    return nullptr;
}

QCheckBox* AppearanceEditor::checkBox(const QString& text) const
{
    for (auto* box : findChildren<QCheckBox*>())
        if (box->text() == text)
            return box;
    return nullptr;
}

ColourWell* AppearanceEditor::well(const QString& accessibleName) const
{
    for (auto* each : m_wells)
        if (each->accessibleName() == accessibleName)
            return each;
    return nullptr;
}

} // namespace ostrel::app
