#pragma once
// The sheet in which a signed-in person changes this computer's vault password or their
// account password, and the forced form for an account an administrator made with a temporary
// password (always the account password). The typed passwords are checked against the rules
// first; the change runs on a worker and the sheet stays open, its buttons disabled, until it
// ends. Main thread.

#include "Ostrel/App/WindowHost.h"

#include <QWidget>

#include <memory>

namespace ostrel::app {

class AppState;
class DialogFrame;
class PlainField;
class SecretField;
class StyledButton;

class ChangePasswordDialog : public QWidget {
public:
    ChangePasswordDialog(std::shared_ptr<AppState> app, PasswordChange kind, bool forced, QWidget* parent = nullptr);
    ~ChangePasswordDialog() override;

    // Presents a new dialog as the root state's sheet.
    static void present(const std::shared_ptr<AppState>& app, PasswordChange kind, bool forced);

    // The submit step (the button and Return in the last field). Returns at once while a change
    // runs: two changes at once would race on the re-key and the profile write.
    void change();

    bool busy() const { return m_busy; }
    DialogFrame* frame() const { return m_frame; }
    SecretField* currentField() const { return m_current; }
    SecretField* freshField() const { return m_fresh; }
    SecretField* againField() const { return m_again; }
    // Shown when the session must prove the authenticator app before the change; else none.
    PlainField* codeField() const { return m_code; }

private:
    bool accountForm() const { return m_forced || m_kind == PasswordChange::Account; }
    void setStatus(const QString& status, bool error);
    void setBusy(bool busy);

    std::weak_ptr<AppState> m_app;
    PasswordChange m_kind;
    bool m_forced;
    bool m_busy = false;
    DialogFrame* m_frame = nullptr;
    SecretField* m_current = nullptr;
    SecretField* m_fresh = nullptr;
    SecretField* m_again = nullptr;
    PlainField* m_code = nullptr;
    StyledButton* m_cancel = nullptr;
    StyledButton* m_submit = nullptr;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace ostrel::app
