#pragma once
// The first row of the client dialog's serial section: the preset menu (grouped by vendor,
// "Custom" first), the "Detect speed" button and the note under them. Made each time the serial
// section is shown and dropped when it goes, which cancels a running detection. Main thread.

#include "Ostrel/Clients/SerialPresetChoice.h"

#include <QWidget>

#include <memory>

namespace ostrel::app {

class Choice;
class StyledButton;
class ThemedLabel;

class SerialPresetRow : public QWidget {
public:
    SerialPresetRow(std::shared_ptr<ClientDialogModel> model, std::unique_ptr<SerialPresetChoice> choice = nullptr,
                    QWidget* parent = nullptr);
    ~SerialPresetRow() override;

    void refresh();
    SerialPresetChoice& choice() const { return *m_choice; }
    Choice* menu() const { return m_menu; }
    StyledButton* detectButton() const { return m_detect; }
    ThemedLabel* note() const { return m_note; }

private:
    std::shared_ptr<ClientDialogModel> m_model;
    std::unique_ptr<SerialPresetChoice> m_choice;
    Choice* m_menu;
    StyledButton* m_detect;
    ThemedLabel* m_note;
    uint64_t m_observer = 0;
};

} // namespace ostrel::app
