#pragma once
// Shows the root state's two sheets as window-modal dialogs over the main window: the client
// dialog while AppState::clientDialog holds a model (a new model, a new dialog), and the
// content of AppState::sheet while it holds one (a new id, a new presentation). Closing a
// sheet by the window's own means sets its property to none; nothing else runs. A sheet whose
// button named "cancel" is disabled is not closed by Escape. Main thread.

#include <QDialog>
#include <QPointer>

#include <memory>
#include <optional>


namespace ostrel::app {

class AppState;
class ClientDialog;
class ClientDialogModel;

class SheetPresenter {
public:
    SheetPresenter(std::shared_ptr<AppState> app, QWidget* window);
    ~SheetPresenter();
    SheetPresenter(const SheetPresenter&) = delete;
    SheetPresenter& operator=(const SheetPresenter&) = delete;

    // The dialogs shown now, or nothing.
    QDialog* clientSheet() const { return m_client; }
    ClientDialog* clientDialog() const;
    QDialog* appSheet() const { return m_sheet; }
    QWidget* appSheetContent() const { return m_sheetContent; }

private:
    void clientDialogChanged();
    void sheetChanged();
    QDialog* present(QWidget* content, std::function<void()> dismissed);
    static void dismiss(QPointer<QDialog>& dialog);

    std::weak_ptr<AppState> m_app;
    QWidget* m_window;
    std::shared_ptr<ClientDialogModel> m_shownModel;
    std::optional<std::string> m_shownSheet;
    QPointer<QDialog> m_client;
    QPointer<QWidget> m_clientContent;
    QPointer<QDialog> m_sheet;
    QPointer<QWidget> m_sheetContent;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace ostrel::app
