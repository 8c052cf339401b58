#include "Ostrel/SignIn/ChangePasswordDialog.h"

#include "Ostrel/UI/ViewText.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/UI/FormRows.h"
#include "Ostrel/UI/WidgetSheet.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelData/SupabaseClient.h"
#include "OstrelData/SupabaseError.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelSecurity/PasswordRules.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

ThemedLabel* explanation(const QString& text)
{
    auto* label = new ThemedLabel(text, 12, Weight::Regular, ThemeRole::Muted);
    label->setWordWrap(true);
    return label;
}

} // namespace

void ChangePasswordDialog::present(const std::shared_ptr<AppState>& app, PasswordChange kind, bool forced)
{
    app->sheet.set(AppSheet(std::make_shared<WidgetSheet>(
        [weak = std::weak_ptr<AppState>(app), kind, forced]() -> QWidget* {
            const auto state = weak.lock();
            return state ? new ChangePasswordDialog(state, kind, forced) : nullptr;
        })));
}

ChangePasswordDialog::ChangePasswordDialog(std::shared_ptr<AppState> app, PasswordChange kind, bool forced,
                                           QWidget* parent)
    : QWidget(parent), m_app(app), m_kind(kind), m_forced(forced)
{
    const bool account = accountForm();
    const QString word = account ? QStringLiteral("account") : QStringLiteral("vault");
    const QString title = forced ? QStringLiteral("Choose your own account password")
                                 : (account ? QStringLiteral("Change account password") : QStringLiteral("Change vault password"));
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(explanation(
        forced ? QStringLiteral("An administrator created your account with a temporary password. Choose your own now: "
                                "only you will know it. Your vault password, which locks your saved hosts and logins on "
                                "each computer, is separate and is set when you set up this computer.")
        : account ? QStringLiteral("This is the password you sign in to your Ostrel account with. It has nothing to do "
                                   "with your vault password.")
                  : QStringLiteral("This locks the vault on this computer. It stays on this computer and is never sent "
                                   "anywhere. Your recovery key still works after this change. Other computers keep "
                                   "their own vault passwords.")));
    column->addWidget(explanation(QStringLiteral(
        "At least 12 characters with a capital letter, a lower-case letter and a number, or 20 or more characters of "
        "anything (a few words in a row is a good password). Common passwords are not accepted.")));
    const QString currentTitle = QStringLiteral("Current %1 password").arg(word);
    m_current = new SecretField(forced ? QStringLiteral("Temporary account password") : currentTitle);
    column->addWidget(new Labeled(forced ? QStringLiteral("Temporary account password (the one you signed in with)")
                                         : currentTitle,
                                  m_current));
    const QString freshTitle = QStringLiteral("New %1 password").arg(word);
    m_fresh = new SecretField(freshTitle);
    column->addWidget(new Labeled(freshTitle, m_fresh));
    const QString againTitle = QStringLiteral("New %1 password again").arg(word);
    m_again = new SecretField(againTitle, [this] { change(); });
    column->addWidget(new Labeled(againTitle, m_again));
    // A session that passed the second step without the authenticator app (a recovery code,
    // a passkey) proves the app's code before the backend changes the password.
    if (account && app->session && app->session->passwordChangeNeedsCode()) {
        const QString codeTitle = QStringLiteral("Code from your authenticator app");
        m_code = new PlainField(codeTitle, [this] { change(); });
        column->addWidget(new Labeled(codeTitle, m_code));
    }

    m_cancel = new StyledButton(QStringLiteral("Cancel"), CompactQuietStyle(Danger::No));
    m_cancel->setObjectName(QStringLiteral("cancel"));
    // Return is the change, never the cancel, wherever the focus is.
    m_cancel->setAutoDefault(false);
    QObject::connect(m_cancel, &QPushButton::clicked, m_cancel, [this] {
        if (const auto state = m_app.lock())
            state->sheet.set(std::nullopt);
    });
    m_submit = new StyledButton(QStringLiteral("Change password"), CompactPrimaryStyle());
    m_submit->setObjectName(QStringLiteral("change"));
    m_submit->setDefault(true);
    QObject::connect(m_submit, &QPushButton::clicked, m_submit, [this] { change(); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_frame = new DialogFrame(title, 460, QString(), false, content, {m_cancel, m_submit}, this);
    layout->addWidget(m_frame);
}

ChangePasswordDialog::~ChangePasswordDialog()
{
    *m_alive = false;
}

void ChangePasswordDialog::setStatus(const QString& status, bool error)
{
    m_frame->setStatus(status, error);
}

void ChangePasswordDialog::setBusy(bool busy)
{
    m_busy = busy;
    m_cancel->setEnabled(!busy);
    m_submit->setEnabled(!busy);
}

void ChangePasswordDialog::change()
{
    if (m_busy)
        return;
    const auto app = m_app.lock();
    if (!app || !app->session)
        return;
    const bool account = accountForm();
    const std::string current = m_current->text().toStdString();
    const std::string fresh = m_fresh->text().toStdString();
    const std::string again = m_again->text().toStdString();
    const std::optional<std::string> code =
        m_code ? std::optional(m_code->text().toStdString()) : std::optional<std::string>();
    const QString word = account ? QStringLiteral("account") : QStringLiteral("vault");
    if (current.empty())
        return setStatus(QStringLiteral("Enter your current %1 password.").arg(word), true);
    if (const auto problem = security::PasswordRules::check(fresh, app->session->email()))
        return setStatus(views::q(security::message(*problem)), true);
    if (fresh != again)
        return setStatus(QStringLiteral("The two new passwords don't match."), true);
    if (fresh == current)
        return setStatus(QStringLiteral("The new password is the same as the current one."), true);
    if (code && !core::AppSession::normalizeTotp(code))
        return setStatus(QStringLiteral("Enter the 6-digit code from your authenticator app."), true);
    setBusy(true);
    setStatus(QStringLiteral("Changing…"), false);

    const auto session = app->session;
    platform::TaskPool::shared().post([this, alive = std::weak_ptr<bool>(m_alive), weakApp = m_app, session, account,
                                       current, fresh, word, code] {
        std::exception_ptr failure;
        try {
            if (account && code && session->passwordChangeNeedsCode())
                session->confirmWithTotp(code);
            if (account)
                session->changeAccountPassword(current, fresh);
            else
                session->changeVaultPassword(current, fresh);
        } catch (...) {
            failure = std::current_exception();
        }
        platform::MainQueue::post([this, alive, weakApp, failure, word] {
            const auto state = weakApp.lock();
            if (!failure) {
                if (state)
                    state->sheet.set(std::nullopt);
                Prompts::inform(QStringLiteral("Your %1 password was changed.").arg(word).toStdString());
                return;
            }
            if (alive.expired())
                return;
            setBusy(false);
            QString text;
            try {
                std::rethrow_exception(failure);
            } catch (const data::SupabaseError& error) {
                if (error.code() == "invalid_credentials")
                    text = QStringLiteral("The current %1 password isn't right.").arg(word);
                else if (data::SupabaseClient::isOffline(error))
                    text = QStringLiteral("This needs a connection. Nothing was changed.");
                else
                    text = views::q(error.what());
            } catch (const std::exception& error) {
                text = data::SupabaseClient::isOffline(error) ? QStringLiteral("This needs a connection. Nothing was changed.")
                                                              : views::q(error.what());
            }
            setStatus(text, true);
        });
    });
}

} // namespace ostrel::app
