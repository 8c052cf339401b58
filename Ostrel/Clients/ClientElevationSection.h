#pragma once
// The client dialog's "AI TOOLS: SUDO" section: the mode menu, the start and length of a timed
// window, the sentence describing the elevation a save at this moment would store (redone
// every 15 seconds and on each change) and the note on what it needs. It writes only the
// model's three elevation fields. Main thread.

#include "OstrelData/Timestamp.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

namespace ostrel::app {

class Choice;
class ClientDialogModel;
class ThemedLabel;

class ClientElevationSection : public QWidget {
public:
    explicit ClientElevationSection(std::shared_ptr<ClientDialogModel> model, QWidget* parent = nullptr);
    ~ClientElevationSection() override;

    // The clock and zone of the description; this computer's by default.
    std::function<data::Timestamp()> now = [] { return data::Timestamp::now(); };
    std::string timeZone;

    void refresh();
    ThemedLabel* description() const { return m_description; }
    ThemedLabel* note() const { return m_note; }
    Choice* mode() const { return m_mode; }
    QWidget* window() const { return m_window; }
    Choice* starts() const { return m_starts; }
    Choice* lasts() const { return m_lasts; }

    static constexpr int RefreshSeconds = 15;

private:
    std::shared_ptr<ClientDialogModel> m_model;
    Choice* m_mode;
    QWidget* m_window;
    Choice* m_starts;
    Choice* m_lasts;
    ThemedLabel* m_description;
    ThemedLabel* m_note;
    QTimer m_tick;
    uint64_t m_observer = 0;
};

} // namespace ostrel::app
