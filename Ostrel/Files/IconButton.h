#pragma once
// The square symbol button of the toolbars (the file list's Back, Up, Home and Refresh, the
// file panel's tools): a 26 by 26 hit area with one symbol drawn 12 high in its tint, or
// Theme::muted without one. The help text is its tooltip and its accessible name. A disabled
// button draws at 40 % opacity. Main thread.

#include "Ostrel/UI/Theme.h"

#include <QAbstractButton>

#include <functional>
#include <optional>
#include <string>

namespace ostrel::app {

class IconButton : public QAbstractButton {
public:
    IconButton(const std::string& icon, const std::string& help, std::optional<ThemeColor> tint,
               std::function<void()> action, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {26, 26}; }

    void setIcon(const std::string& icon);
    void setHelp(const std::string& help);
    void setTint(std::optional<ThemeColor> tint);
    const QString& icon() const { return m_icon; }
    QColor tintColor() const;
    double opacity() const { return isEnabled() ? 1.0 : 0.4; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_icon;
    std::optional<ThemeColor> m_tint;
};

} // namespace ostrel::app
