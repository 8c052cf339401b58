#pragma once
// The sheets of the accounts page: the account type picker and the git and service account
// dialogs, views over the dialog models. A dialog's confirm runs the model's confirm with the
// save it was given; Cancel and Escape run its cancel (Escape asks first over changes). Neither
// closes itself: the accounts model takes the sheet away. Main thread.

#include "Ostrel/Accounts/AccountDialogModels.h"
#include "Ostrel/Accounts/AccountTypePicker.h"
#include "Ostrel/Accounts/AccountsModel.h"
#include "Ostrel/UI/Observations.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QPlainTextEdit;

namespace ostrel::app {

class ThemedLabel;

// A multi-line field in the 12-pixel monospaced font, exactly `height` high, on the raised
// colour inside a rounded outline; `label` names it for accessibility.
class LinesField : public QWidget {
public:
    LinesField(const QString& text, int height, const QString& label, QWidget* parent = nullptr);
    QString text() const;
    void setText(const QString& text);
    void onTextChanged(std::function<void(const QString&)> changed);
    QPlainTextEdit* editor() const { return m_editor; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPlainTextEdit* m_editor;
};

// The frame both dialogs share: title, the rows in a scroll area with a height cap, the note,
// and Cancel and the confirm button (Escape cancels, Return confirms outside a multi-line field).
class AccountDialogFrame : public QWidget {
public:
    AccountDialogFrame(const QString& title, int width, int scrollCap, const QString& confirm,
                       std::function<void()> onConfirm, std::function<void()> onCancel);
    ~AccountDialogFrame() override;
    void setNote(const QString& text, bool isError);
    ThemedLabel* noteLabel() const { return m_note; }
    QWidget* rows() const { return m_rows; }

protected:
    void setRows(QWidget* rows);
    void dropChildren();
    void paintEvent(QPaintEvent* event) override;
    // Set once the person changed the form; Escape then asks before it throws the changes away.
    const std::shared_ptr<bool> m_edited = std::make_shared<bool>(false);

private:
    QWidget* m_rows = nullptr;
    QWidget* m_scroll = nullptr;
    QWidget* m_noteBox;
    ThemedLabel* m_note;
    std::function<void()> m_confirm;
    std::function<void()> m_cancel;
};

class GitAccountDialog : public AccountDialogFrame {
public:
    // `vault` gives the token guide strip its workspace; none leaves the strip out.
    GitAccountDialog(std::shared_ptr<GitAccountDialogModel> model, SaveDraft save, std::function<void()> cancel,
                     std::shared_ptr<core::Workspace> workspace = nullptr);
    ~GitAccountDialog() override;
    const std::shared_ptr<GitAccountDialogModel>& model() const { return m_model; }

private:
    std::shared_ptr<GitAccountDialogModel> m_model;
    Observations m_observations;
};

class ServiceAccountDialog : public AccountDialogFrame {
public:
    ServiceAccountDialog(std::shared_ptr<ServiceAccountDialogModel> model, SaveDraft save, std::function<void()> cancel,
                         std::shared_ptr<core::Workspace> workspace = nullptr);
    ~ServiceAccountDialog() override;
    const std::shared_ptr<ServiceAccountDialogModel>& model() const { return m_model; }

private:
    std::shared_ptr<ServiceAccountDialogModel> m_model;
    Observations m_observations;
};

// The Qt sheets the accounts model presents; installed by the accounts feature.
class AccountSheetsQt : public AccountSheets {
public:
    std::shared_ptr<SheetContent> picker(std::function<void(const std::string&)> pick,
                                         std::function<void()> cancel) override;
    std::shared_ptr<SheetContent> gitDialog(std::shared_ptr<GitAccountDialogModel> dialog, SaveDraft save,
                                            std::function<void()> cancel, std::shared_ptr<core::Workspace> workspace) override;
    std::shared_ptr<SheetContent> serviceDialog(std::shared_ptr<ServiceAccountDialogModel> dialog, SaveDraft save,
                                                std::function<void()> cancel,
                                                std::shared_ptr<core::Workspace> workspace) override;

    static std::optional<std::string> pickFolder(const std::string& title, const std::string& prompt);
};

} // namespace ostrel::app
