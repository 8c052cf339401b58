#pragma once
// The Settings page: the person's choices for this computer as one scrolling column of cards
// (app, background, account, backups and the move to another computer while a vault is open,
// terminals, about, crash reports). It keeps no copy of a setting: every reload reads them
// afresh and every control writes straight back. Only the typed keep count is its own.
// Main thread.

#include "Ostrel/App/WindowHost.h"
#include "Ostrel/Home/MainView.h"

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

class QScrollArea;
class QVBoxLayout;

namespace ostrel::app {

class AppState;
class AppearanceEditorModel;
class PhoneUI;
struct SettingsCardState;

class SettingsPage : public QWidget, public ReloadingPage {
public:
    explicit SettingsPage(WindowHost& host, QWidget* parent = nullptr);
    ~SettingsPage() override;
    void reload() override;

    // The address of one of the product's own pages ("terms", "privacy", "crash-reports") on
    // `site`; nothing for any other name.
    static std::optional<std::string> productPage(const std::string& site, const std::string& name);
    // The keep field's rule: a positive decimal integer after trimming blanks and tabs.
    static std::optional<int64_t> keepNumber(const std::string& typed);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* content(AppState& app);
    QWidget* appCard(AppState& app);
    QWidget* backgroundCard(AppState& app);
    QWidget* accountCard(AppState& app);
    QWidget* backupCard(AppState& app);
    QWidget* terminalCard(AppState& app);
    QWidget* aboutCard(AppState& app);
    QWidget* crashCard(AppState& app);

    WindowHost& m_host;
    QVBoxLayout* m_column;
    std::string m_keepText;
    // The default look being edited; made once for the life of the page.
    std::shared_ptr<AppearanceEditorModel> m_editor;
    std::optional<std::string> m_problem;   // the last login-item message
    // What the cards keep between drawings while the page is on screen.
    std::shared_ptr<SettingsCardState> m_cards;
    // Phone control changes outside the vault's settings (pairs, the relay) redraw the page.
    void watchPhone(const std::shared_ptr<PhoneUI>& ui);
    std::weak_ptr<PhoneUI> m_phone;
    uint64_t m_phoneObserver = 0;
    bool m_reloadQueued = false;
    QScrollArea* m_scroll = nullptr;
};

} // namespace ostrel::app
