#pragma once
// The People page over the people model: Refresh, the offline note, the status line, the
// pending-changes bar (Discard, Save changes…, an Undo per change; disabled while saving), the
// members with the staged new accounts, the custom roles, the invites (administrators only)
// and the groups with their member ticks. It only reads the model and calls its operations. Main thread.

#include "Ostrel/People/PeopleModel.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QVBoxLayout;

namespace ostrel::app {

class PeoplePage : public QWidget {
public:
    explicit PeoplePage(std::shared_ptr<PeopleModel> model, QWidget* parent = nullptr);
    ~PeoplePage() override;
    // The page without an organisation's people model: the title and one sentence.
    static QWidget* signedOut();
    // In the demo, which has no account server to read people from.
    static QWidget* demo();

private:
    static QWidget* notice(const QString& sentence);
    void schedule();
    void rebuild();

    std::shared_ptr<PeopleModel> m_model;
    QVBoxLayout* m_body = nullptr;
    std::vector<std::function<void()>> m_unobserve;
    bool m_queued = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace ostrel::app
