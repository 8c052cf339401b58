#pragma once
// The sheet for choosing what kind of account to add: a search field over tiles in sections
// (AccountTypeList). A tile calls `pick` with its id; Cancel and Escape call `cancel`; the
// picker never closes itself. Its static rules are what the service logos share with it: the one
// or two letters shown for a service without a mark, the stable colour of such a tile, and the
// tile and mark colours of a brand colour (the brand fills the tile unless white on it would be
// too faint to read); they need no display. Main thread for the view.

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ostrel::app {

// An sRGB colour, each channel 0 to 1.
struct LogoColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double opacity = 1;
    friend bool operator==(const LogoColor&, const LogoColor&) = default;
};

class AccountTypePicker : public QWidget {
public:
    AccountTypePicker(std::function<void(const std::string&)> pick, std::function<void()> cancel,
                      QWidget* parent = nullptr);

    struct Colors {
        LogoColor back;
        LogoColor fore;
        friend bool operator==(const Colors&, const Colors&) = default;
    };

    // "Amazon Web Services" gives "Aw", "GitHub" "Gi", a name of separators alone "?".
    static std::string initials(std::string_view name);
    // The same hue for the same id, every run.
    static LogoColor badgeColor(std::string_view id);
    // `hex`: six hexadecimal digits without "#"; text that is no hexadecimal number is black.
    static Colors logoColors(std::string_view hex);
    // The tile of a brand colour that white on it would not stand out from.
    static constexpr LogoColor darkTile{0.125, 0.14, 0.17, 1};

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void rebuild(const QString& query);

    std::function<void(const std::string&)> m_pick;
    std::function<void()> m_cancel;
    QWidget* m_list = nullptr;
};

} // namespace ostrel::app
