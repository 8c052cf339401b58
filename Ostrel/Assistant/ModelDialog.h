#pragma once
// The provider dialog: adds an entry of one catalogue kind, or edits one, from the kind's
// fields; fetches the provider's model list on request; checks what must be filled in; and
// hands one form to the models model's save-and-test. A saved secret is never shown, and is
// sent for a model list only where the saved entry goes. Shown as the root state's sheet; it
// closes itself by clearing it. Main thread.

#include "Ostrel/Assistant/ModelsModel.h"

#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace ostrel::app {

class AppState;
class DialogFrame;
class PlainField;
class SecretField;
class StyledButton;

class ModelDialog : public QWidget {
public:
    ModelDialog(std::weak_ptr<AppState> app, std::shared_ptr<ModelsModel> model, ai::ProviderDescriptor desc,
                ai::ProviderEntryPtr entry, QWidget* parent = nullptr);

    // The state the person edits, kept across redraws.
    std::map<std::string, std::string> values;
    std::string modelName;
    std::vector<std::string> offered;
    std::string address;
    std::string label;
    std::string priceIn;
    std::string priceOut;
    bool more = false;
    std::string status;
    bool statusIsError = false;
    bool loading = false;

    void loadModels();
    void save();
    void cancel();
    void setMore(bool open);
    // The form save() would hand on, after its checks; none with the status set when one fails.
    std::optional<ai::ProviderForm> form();
    // The fields a model-list request carries: saved secrets only while nothing that decides
    // where the request goes has changed.
    std::map<std::string, std::string> discoveryFields() const;

    DialogFrame* frame() const { return m_frame; }
    QWidget* moreSection() const { return m_moreSection; }
    QLabel* caption(const std::string& field) const;
    QWidget* input(const std::string& field) const;
    QComboBox* modelMenu() const { return m_menu; }
    StyledButton* loadButton() const { return m_load; }
    PlainField* modelField() const { return m_model; }
    PlainField* addressField() const { return m_address; }

private:
    std::string trimmedValue(const ai::ProviderField& field) const;
    void refreshMenu();
    void refreshStatus();

    std::weak_ptr<AppState> m_app;
    std::shared_ptr<ModelsModel> m_models;
    const ai::ProviderDescriptor m_desc;
    const ai::ProviderEntryPtr m_entry;
    DialogFrame* m_frame = nullptr;
    QWidget* m_moreSection = nullptr;
    QPushButton* m_moreButton = nullptr;
    QComboBox* m_menu = nullptr;
    StyledButton* m_load = nullptr;
    PlainField* m_model = nullptr;
    PlainField* m_address = nullptr;
    std::map<std::string, QLabel*> m_captions;
    std::map<std::string, QWidget*> m_inputs;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

public:
    ~ModelDialog() override { *m_alive = false; }
};

} // namespace ostrel::app
