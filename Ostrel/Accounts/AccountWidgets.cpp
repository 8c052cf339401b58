#include "Ostrel/Accounts/AccountWidgets.h"

#include "Ostrel/UI/Theme.h"
#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/ViewText.h"
#include "OstrelAppCore/Accounts/CheckDiagnosis.h"

#include <QVBoxLayout>

#include <cmath>

namespace ostrel::app {

QColor AccountDot::green()
{
    static const QColor color = QColor::fromRgbF(0.2f, 0.83f, 0.6f, 1.0f);
    return color;
}

ThemeColor AccountDot::themeColor(core::AccountStatus status)
{
    switch (status) {
    case core::AccountStatus::Works: return green();
    case core::AccountStatus::Failed: return ThemeRole::Danger;
    case core::AccountStatus::Checking: return ThemeRole::AccentDim;
    case core::AccountStatus::NotTested: break;
    }
    return ThemeRole::Faint;
}

QColor AccountDot::color(core::AccountStatus status)
{
    return themeColor(status).resolve();
}

QString outsideText(std::string_view text)
{
    return views::outsideText(text);
}

ThemedLabel* detailText(const QString& text, double pixelSize, Weight weight, ThemeColor color)
{
    auto* label = new ThemedLabel(text, static_cast<int>(std::lround(pixelSize)), weight, std::move(color));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

AccountPill::AccountPill(const QString& text, bool accent, QWidget* parent)
    : Pill(text, accent ? PillAccent::Yes : PillAccent::No, std::nullopt, parent), m_text(text), m_accent(accent)
{
    QFont f = font();
    f.setPixelSize(11);
    f.setWeight(QFont::Medium);
    setFont(f);
}

FailureBox::FailureBox(const std::string& message, QWidget* parent) : QWidget(parent)
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(3);
    QStringList spoken;
    for (const auto& [label, text] : core::CheckDiagnosis::parts(message)) {
        const QString line = label.empty() ? outsideText(text) : views::q(label) + QStringLiteral(": ") + outsideText(text);
        const bool first = m_lines.empty();
        auto* view = detailText(line, 12.5, first ? Weight::Semibold : Weight::Regular,
                                first ? ThemeRole::Danger : ThemeRole::Muted);
        view->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        stack->addWidget(view);
        m_lines.push_back(view);
        spoken << line;
    }
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // One element for assistive tools, its lines read together.
    setAccessibleName(spoken.join(QLatin1Char('\n')));
}

} // namespace ostrel::app
