#pragma once
// The token guide strip of an account dialog: "Help me get a … token" for a service with a
// guide, and while a guide runs a status box with Finish and Cancel. Each strip owns its
// dialog's guide controller and closes it when the strip goes. Main thread.

#include "Ostrel/Guide/GuideController.h"

#include <QWidget>

#include <memory>
#include <string>

class QFrame;
class QLabel;

namespace ostrel::app {

class StyledButton;

class GuideStrip : public QWidget {
public:
    GuideStrip(std::shared_ptr<GuideController> controller, std::string service, QWidget* parent = nullptr);
    // A strip with its own controller: the system browser, the "Continue" question and the
    // window brought forward when a guide finishes.
    static GuideStrip* forDialog(std::shared_ptr<core::Workspace> workspace, std::string service,
                                 std::optional<std::string> socket = std::nullopt);
    ~GuideStrip() override;

    // The dialog's form chose another service: an old note goes unless a guide runs.
    void setService(std::string service);
    const std::shared_ptr<GuideController>& controller() const { return m_controller; }

private:
    void update();

    std::shared_ptr<GuideController> m_controller;
    std::string m_service;
    uint64_t m_observer = 0;
    StyledButton* m_button = nullptr;
    QFrame* m_box = nullptr;
    QLabel* m_status = nullptr;
    StyledButton* m_finish = nullptr;
    StyledButton* m_cancel = nullptr;
};

} // namespace ostrel::app
