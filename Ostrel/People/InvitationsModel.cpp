#include "Ostrel/People/InvitationsModel.h"

#include "OstrelAppCore/People/PeopleService.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"

#include <exception>

namespace ostrel::app {

std::shared_ptr<InvitationsModel> InvitationsModel::make(std::vector<data::PendingInvite> invites, Answer join,
                                                         Answer decline)
{
    return std::shared_ptr<InvitationsModel>(new InvitationsModel(std::move(invites), std::move(join), std::move(decline)));
}

InvitationsModel::InvitationsModel(std::vector<data::PendingInvite> list, Answer join, Answer decline)
    : invites(std::move(list)), m_join(std::move(join)), m_decline(std::move(decline))
{
}

std::string InvitationsModel::heading() const
{
    const size_t count = invites->size();
    if (count == 1)
        return "An invitation is waiting for you";
    return std::to_string(count) + " invitations are waiting for you";
}

std::string InvitationsModel::rowText(const data::PendingInvite& invite, const data::Timestamp& now)
{
    const std::string role = invite.role == "readonly" ? "a read-only member"
        : invite.role == "admin"                      ? "an administrator"
        : invite.role == "operator"                   ? "an operator"
        : invite.role == "auditor"                    ? "an auditor"
                                                      : "a member (" + invite.role + ")";
    const std::string from = invite.inviterEmail.empty() ? "an administrator" : invite.inviterEmail;
    return invite.orgName + ": as " + role + ", from " + from + ", " + core::PeopleService::ageText(invite.createdAt, now);
}

void InvitationsModel::join(size_t index) { answer(index, true); }

void InvitationsModel::decline(size_t index) { answer(index, false); }

void InvitationsModel::later()
{
    if (close)
        close();
}

void InvitationsModel::answer(size_t index, bool joining)
{
    if (busy.get() || index >= invites->size())
        return;
    const data::PendingInvite invite = invites.get()[index];
    busy.set(true);
    failed.set(false);
    status.set(joining ? "Joining " + invite.orgName + "\u2026" : "Declining\u2026");
    const Answer& call = joining ? m_join : m_decline;
    platform::TaskPool::shared().post([weak = weak_from_this(), call, invite, joining] {
        std::string error;
        try {
            call(invite.id);
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        platform::MainQueue::post([weak, invite, joining, error] {
            const auto self = weak.lock();
            if (!self)
                return;
            self->busy.set(false);
            if (!error.empty()) {
                self->failed.set(true);
                self->status.set(error);
                return;
            }
            auto rest = self->invites.get();
            std::erase_if(rest, [&](const data::PendingInvite& one) { return one.id == invite.id; });
            self->invites.set(std::move(rest));
            self->status.set(joining ? "You joined " + invite.orgName + "."
                                     : "The invitation to " + invite.orgName + " was declined.");
            if (joining && self->joined)
                self->joined();
            if (self->invites->empty() && !joining && self->close)
                self->close();
        });
    });
}

} // namespace ostrel::app
