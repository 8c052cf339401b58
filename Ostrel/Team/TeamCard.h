#pragma once
// What the person's organisation sets for them and what it can see, on the Settings page:
// the organisation's name and state, the role, the policy line by line, what the
// administrators can read, when the policy was last checked, its version, the audit entries
// waiting, the last refresh error, "Refresh now" and "Leave organisation…". Shown only to a
// member of an organisation once something is known of its policy (that it sets nothing
// counts); it redraws on every change the team model announces. Main thread.

#include <QWidget>

#include <memory>

class QVBoxLayout;

namespace ostrel::app {

class AppState;
class TeamModel;

class TeamSettings : public QWidget {
public:
    explicit TeamSettings(AppState& app, QWidget* parent = nullptr);
    ~TeamSettings() override;

private:
    void rebuild();
    // Asks, then ends the membership of the open organisation and signs the person out.
    static void leaveOrganisation(const std::weak_ptr<AppState>& app);

    std::weak_ptr<AppState> m_app;
    std::shared_ptr<TeamModel> m_team;
    QVBoxLayout* m_column = nullptr;
    uint64_t m_observer = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace ostrel::app
