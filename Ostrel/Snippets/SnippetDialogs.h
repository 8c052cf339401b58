#pragma once
// The two sheets of the snippets: the edit dialog (a new snippet or a saved one: name,
// command, description; Delete for a saved one) and the fill dialog (one field per blank,
// starting with its default, a live preview, Return inserts). Both close by clearing the root
// state's sheet. Main thread.

#include "OstrelAppCore/Snippets/SnippetFill.h"
#include "OstrelData/FavoriteSnippetHistoryRows.h"

#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QPlainTextEdit;
class QPushButton;

namespace ostrel::app {

class AppState;
class DialogFrame;
class PlainField;
class ThemedLabel;

class SnippetEditDialog : public QWidget {
public:
    SnippetEditDialog(std::shared_ptr<AppState> app, std::optional<data::SnippetRow> snippet,
                      QWidget* parent = nullptr);

    PlainField* nameField() const { return m_name; }
    QPlainTextEdit* commandField() const { return m_command; }
    PlainField* descriptionField() const { return m_description; }
    QPushButton* deleteButton() const { return m_delete; }   // null for a new snippet
    QPushButton* saveButton() const { return m_save; }
    QPushButton* cancelButton() const { return m_cancel; }
    QString status() const;

    void save();
    void remove();
    void cancel();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void setStatus(const std::string& text);

    std::weak_ptr<AppState> m_app;
    std::optional<data::SnippetRow> m_snippet;
    DialogFrame* m_frame = nullptr;
    PlainField* m_name = nullptr;
    QPlainTextEdit* m_command = nullptr;
    PlainField* m_description = nullptr;
    QPushButton* m_delete = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_save = nullptr;
};

class SnippetFillDialog : public QWidget {
public:
    SnippetFillDialog(std::shared_ptr<AppState> app, std::string name, std::string body,
                      std::function<void(const std::string&)> insert, QWidget* parent = nullptr);

    const std::vector<core::SnippetFill::Blank>& blanks() const { return m_blanks; }
    PlainField* field(const std::string& blank) const;
    QString preview() const;
    QPushButton* insertButton() const { return m_insertButton; }
    QPushButton* cancelButton() const { return m_cancel; }

    void finish();
    void cancel();

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refresh();

    std::weak_ptr<AppState> m_app;
    std::string m_body;
    std::function<void(const std::string&)> m_onInsert;
    std::map<std::string, std::string> m_values;
    std::vector<core::SnippetFill::Blank> m_blanks;
    std::map<std::string, PlainField*> m_fields;
    ThemedLabel* m_preview = nullptr;
    QPushButton* m_insertButton = nullptr;
    QPushButton* m_cancel = nullptr;
    bool m_finished = false;
};

} // namespace ostrel::app
