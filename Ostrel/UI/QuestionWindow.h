#pragma once
// The question queue's screen: the one question on screen at a time, shown as Prompts'
// approval, which keeps no other window from being used. Main thread only.

#include "OstrelAppCore/Control/QuestionQueue.h"

#include <memory>

namespace ostrel::app {

class AlertEnding;

class QuestionWindow : public core::QuestionScreen {
public:
    void show(const core::QuestionSpec& spec, const std::string& waiting, Answered answered) override;
    void update(const std::string& waiting) override;
    void close() override;

private:
    struct Shown;
    std::shared_ptr<Shown> m_shown;
};

} // namespace ostrel::app
