#include "Ostrel/UI/QuestionWindow.h"

#include "Ostrel/UI/Desktop.h"
#include "Ostrel/UI/Prompts.h"

#include <utility>

namespace ostrel::app {

struct QuestionWindow::Shown {
    core::QuestionSpec spec;
    std::shared_ptr<AlertEnding> ending = std::make_shared<AlertEnding>();
    bool live = true;   // false once answered or taken down: a late word from the alert is dropped
};

void QuestionWindow::show(const core::QuestionSpec& spec, const std::string& waiting, Answered answered)
{
    close();
    auto shown = std::make_shared<Shown>();
    shown->spec = spec;
    m_shown = shown;
    Desktop::requestAttention();
    Prompts::approval(spec, Prompts::approvalStatus(spec, waiting), shown->ending,
                      [shown, answered = std::move(answered)](std::optional<size_t> button, std::vector<std::string> texts) {
                          if (!std::exchange(shown->live, false))
                              return;
                          const bool refusesRest = shown->spec.asker && button == size_t{2};
                          answered(button == size_t{0} ? core::QuestionAnswer::Yes
                                   : refusesRest       ? core::QuestionAnswer::RefuseRest
                                                       : core::QuestionAnswer::No,
                                   std::move(texts));
                      });
}

void QuestionWindow::update(const std::string& waiting)
{
    if (m_shown && m_shown->live)
        m_shown->ending->setStatus(Prompts::approvalStatus(m_shown->spec, waiting));
}

void QuestionWindow::close()
{
    const auto shown = std::exchange(m_shown, nullptr);
    if (shown && std::exchange(shown->live, false))
        shown->ending->end();
}

} // namespace ostrel::app
