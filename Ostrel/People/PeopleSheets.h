#pragma once
// The people sheets and their shared pieces: the sheet frame, the wrapped note line, the grid
// of labelled ticks, and the save confirmation, create-user, temporary-passwords and role
// sheets. Each draws the form the people model hands it and reports through its callbacks;
// none closes itself. install() makes them the model's sheets, shown as the main window's one
// sheet. Main thread.

#include "Ostrel/People/PeopleForms.h"
#include "Ostrel/UI/Controls.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QGridLayout;

namespace ostrel::core {
class AppSession;
}

namespace ostrel::app {

class AppState;
class InvitationsModel;
class PeopleModel;

// A wrapped line of explanation, progress or error.
class Note : public ThemedLabel {
public:
    explicit Note(const QString& text, bool danger = false, QWidget* parent = nullptr);
    void setNote(const QString& text, bool danger);
};

// One check box per item, as many columns as fit (each at least 150 points); `isOn` is the
// only truth about what is ticked: after every change the boxes are read from it again.
class FlowTicks : public QWidget {
public:
    using Items = std::vector<std::pair<std::string, std::string>>;   // identifier, label
    FlowTicks(Items items, std::function<bool(const std::string&)> isOn,
              std::function<void(const std::string&, bool)> set, QWidget* parent = nullptr);
    void refresh();
    QCheckBox* box(const std::string& id) const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void place(int columns);

    Items m_items;
    std::function<bool(const std::string&)> m_isOn;
    std::function<void(const std::string&, bool)> m_set;
    std::vector<QCheckBox*> m_boxes;
    QGridLayout* m_grid = nullptr;
    int m_columns = 0;
};

namespace PeopleSheets {
    // The frame of every people sheet: title, body, buttons at the bottom right.
    QWidget* frame(const QString& title, int width, QWidget* content, const QList<QWidget*>& buttons);
    QWidget* confirmPassword(std::weak_ptr<core::AppSession> session, ConfirmForm form);
    QWidget* createUser(CreateUserForm form);
    QWidget* temporaryPasswords(std::vector<CreatedAccount> list, std::function<void()> done);
    QWidget* role(RoleForm form);
    QWidget* invitations(std::shared_ptr<InvitationsModel> model);
    // Shows the model's sheets as the root state's sheet.
    void install(PeopleModel& model, AppState& app);
} // namespace PeopleSheets

} // namespace ostrel::app
