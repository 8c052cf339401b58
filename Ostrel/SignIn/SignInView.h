#pragma once
// The main window's content while nobody is signed in: one centred card over the sign-in
// model, with the wordmark, the mode's heading and explanation, its form, the note line, the
// primary button, the other ways in (or to a vault) and the switch link; and the sheet of a
// vault copy from another computer while the model has one open. The view decides nothing:
// it shows the model's fields, binds its text fields to the model's, and calls its actions.
//
// Main thread. The form and the alternatives are rebuilt when what they consist of changes
// (the mode, and the few flags that add or remove a piece); everything else is updated in
// place, so typing and focus survive a note or a busy spell.

#include "Ostrel/SignIn/SignInModel.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace ostrel::app {

class StyledButton;
class ThemedLabel;
class TransferDestinationDialog;

class SignInView : public QWidget {
public:
    // `site`: the product web site's host name, for the links and notes that name it.
    SignInView(std::shared_ptr<SignInModel> model, std::string site, QWidget* parent = nullptr);
    ~SignInView() override;

    const std::shared_ptr<SignInModel>& model() const { return m_model; }
    QWidget* card() const { return m_card; }
    StyledButton* primaryButton() const { return m_primary; }
    QWidget* formArea() const { return m_form; }
    QAbstractButton* switchButton() const { return m_switchButton; }
    QDialog* transferSheet() const;
    // The mode the form and the alternatives were last built for.
    SignInMode shownMode() const { return m_shownMode; }

    static constexpr int CardWidth = 400;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A structural change rebuilds the sheet; any other only refreshes what it shows.
    enum class Change : uint8_t { Values, Structure };
    void schedule(Change change);
    void rebuild();
    void refresh();
    void fitCard();
    void buildForm();
    void buildSecondStep();
    void buildExtras();
    void updateTransferSheet();
    void startNewVault();

    // Fields bound both ways to a text of the model; Return in one submits the form or does nothing.
    enum class Return : uint8_t { Ignored, Submits };
    QWidget* plain(const QString& title, Published<std::string>& value, Return onReturn);
    QWidget* secret(const QString& title, Published<std::string>& value, Return onReturn);
    QCheckBox* tick(const QString& title, Published<bool>& value);
    ThemedLabel* note(const QString& text);
    // Adds a button that is disabled while the model is busy.
    QWidget* addButton(QVBoxLayout* layout, QWidget* button);
    template <class T> void watch(Published<T>& value, std::function<void()> changed);

    std::shared_ptr<SignInModel> m_model;
    std::string m_site;
    QWidget* m_card = nullptr;
    ThemedLabel* m_heading = nullptr;
    ThemedLabel* m_sub = nullptr;
    QWidget* m_form = nullptr;
    QVBoxLayout* m_formLayout = nullptr;
    ThemedLabel* m_note = nullptr;
    StyledButton* m_primary = nullptr;
    QWidget* m_extras = nullptr;
    QVBoxLayout* m_extrasLayout = nullptr;
    QWidget* m_switchRow = nullptr;
    ThemedLabel* m_switchLead = nullptr;
    QAbstractButton* m_switchButton = nullptr;
    ThemedLabel* m_linkStatus = nullptr;
    ThemedLabel* m_backend = nullptr;   // where the account lives
    std::vector<QPointer<QWidget>> m_busyDisabled;   // extras that follow `busy`
    QPointer<QDialog> m_sheet;
    TransferDestinationDialog* m_sheetContent = nullptr;
    std::shared_ptr<core::TransferDestinationModel> m_sheetModel;
    // Removers of the observers this view put on the model: the model's (every rebuild's
    // field bindings, and the view's own).
    std::vector<std::function<void()>> m_bindings;
    std::vector<std::function<void()>> m_watches;
    SignInMode m_shownMode = SignInMode::SignIn;
    bool m_queued = false;
    bool m_structural = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace ostrel::app
