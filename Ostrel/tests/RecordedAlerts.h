#pragma once
// Alerts answered for the person with one button, each one kept for the test to read.

#include "Ostrel/UI/Prompts.h"

#include <vector>

namespace ostrel::app::test {

class RecordedAlerts : public AlertPresenter {
public:
    explicit RecordedAlerts(size_t button = 0) : m_button(button) {}
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        asked.push_back(alert);
        AlertAnswer out;
        out.button = m_button;
        return out;
    }
    std::vector<Alert> asked;

private:
    size_t m_button;
};

// Puts `presenter` in place for the life of the scope.
class PresentedBy {
public:
    explicit PresentedBy(std::shared_ptr<AlertPresenter> presenter) { Prompts::setPresenter(std::move(presenter)); }
    ~PresentedBy() { Prompts::setPresenter(nullptr); }
    PresentedBy(const PresentedBy&) = delete;
    PresentedBy& operator=(const PresentedBy&) = delete;
};

} // namespace ostrel::app::test
