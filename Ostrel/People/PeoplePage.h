#pragma once
// The People page over the people model: Refresh, the offline note, the status line, the
// pending-changes bar (Discard, Save changes…, an Undo per change; disabled while saving), the
// members with their role menu and suspend and remove toggles, the invites (administrators
// only) and the groups. It only reads the model and calls its operations. Main thread.

#include "Ostrel/People/PeopleModel.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QVBoxLayout;

namespace ostrel::app {

class PeoplePage : public QWidget {
public:
    // `confirmSave`: asks for the vault password before an apply, true when it was right.
    PeoplePage(std::shared_ptr<PeopleModel> model, std::function<bool()> confirmSave, QWidget* parent = nullptr);
    ~PeoplePage() override;
    // The page without an organisation's people model: the title and one sentence.
    static QWidget* signedOut();

private:
    void schedule();
    void rebuild();

    std::shared_ptr<PeopleModel> m_model;
    std::function<bool()> m_confirmSave;
    QVBoxLayout* m_body = nullptr;
    std::vector<std::function<void()>> m_unobserve;
    bool m_queued = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace ostrel::app
