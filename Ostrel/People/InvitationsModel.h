#pragma once
// The invitations waiting for the signed-in person, offered on a sheet of their own once the
// person's own organisation has opened, never in the way of it: each names the organisation,
// the role and who invited them by address (a display name is the inviter's own choice). Join
// and Decline answer the chosen one; Later, the default, closes the sheet and leaves every
// invitation waiting. Main thread; the answers run on a worker.

#include "Ostrel/UI/Published.h"
#include "OstrelData/OrgRows.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::app {

class InvitationsModel : public std::enable_shared_from_this<InvitationsModel> {
public:
    // Answers one invitation on the backend; throws with the sentence to show.
    using Answer = std::function<void(const data::PendingInvite& invite)>;

    static std::shared_ptr<InvitationsModel> make(std::vector<data::PendingInvite> invites, Answer join, Answer decline);
    // An invitation's names (organisation, inviter, role) as they may be shown: whoever made it
    // chose them, so each is one line with nothing misleading, and short.
    static data::PendingInvite shown(data::PendingInvite invite);

    Published<std::vector<data::PendingInvite>> invites;
    Published<std::string> status;
    Published<bool> failed{false};
    Published<bool> busy{false};
    // The sheet goes away.
    std::function<void()> close;
    // After a join, on the main thread: the joined organisation is the open one now.
    std::function<void()> joined;

    std::string heading() const;
    static std::string rowText(const data::PendingInvite& invite, const data::Timestamp& now);

    void join(size_t index);
    void decline(size_t index);
    void later();

private:
    InvitationsModel(std::vector<data::PendingInvite> invites, Answer join, Answer decline);
    void answer(size_t index, bool joining);

    Answer m_join;
    Answer m_decline;
};

} // namespace ostrel::app
