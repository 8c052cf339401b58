#pragma once
// The small pieces of the accounts page: the status colours, the pill of an account's mode or
// sharing, the box that explains a failed login check line by line, and the helpers that keep
// outside text plain. Main thread.

#include "Ostrel/UI/Controls.h"
#include "OstrelAppCore/Accounts/AccountsLayout.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::app {

namespace AccountDot {
    QColor green();
    QColor color(core::AccountStatus status);
    // The same as a theme colour, so what shows it follows a change of light or dark.
    ThemeColor themeColor(core::AccountStatus status);
} // namespace AccountDot

// Text from other members or outside programs (shared labels, hosts, check output): shown as
// plain text, with control and direction-override characters made visible.
QString outsideText(std::string_view text);
// A label that shows `text` as plain text, wrapping and selectable.
ThemedLabel* detailText(const QString& text, double pixelSize, Weight weight, ThemeColor color);

class AccountPill : public Pill {
public:
    AccountPill(const QString& text, bool accent, QWidget* parent = nullptr);
    const QString& text() const { return m_text; }
    bool accent() const { return m_accent; }

private:
    QString m_text;
    bool m_accent;
};

class FailureBox : public QWidget {
public:
    explicit FailureBox(const std::string& message, QWidget* parent = nullptr);
    const std::vector<ThemedLabel*>& lines() const { return m_lines; }

private:
    std::vector<ThemedLabel*> m_lines;
};

} // namespace ostrel::app
