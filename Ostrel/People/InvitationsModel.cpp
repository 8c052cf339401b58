#include "Ostrel/People/InvitationsModel.h"

#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/ViewText.h"

#include "OstrelAppCore/People/PeopleService.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"

#include <exception>

namespace ostrel::app {

namespace {

// An invitation's names are whoever made it chose: one line, nothing misleading, short.
std::string shownText(const std::string& text)
{
    return views::shownName(text).toStdString();
}

} // namespace

std::shared_ptr<InvitationsModel> InvitationsModel::make(std::vector<data::PendingInvite> invites, Answer join,
                                                         Answer decline)
{
    return std::shared_ptr<InvitationsModel>(new InvitationsModel(std::move(invites), std::move(join), std::move(decline)));
}

InvitationsModel::InvitationsModel(std::vector<data::PendingInvite> list, Answer join, Answer decline)
    : m_join(std::move(join)), m_decline(std::move(decline))
{
    for (auto& invite : list)
        invite = shown(std::move(invite));
    invites.set(std::move(list));
}

data::PendingInvite InvitationsModel::shown(data::PendingInvite invite)
{
    for (std::string* name : {&invite.orgName, &invite.inviterEmail, &invite.inviterName, &invite.role})
        *name = shownText(*name);
    return invite;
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
                                                      : "a member (" + shownText(invite.role) + ")";
    const std::string from = invite.inviterEmail.empty() ? "an administrator" : shownText(invite.inviterEmail);
    return shownText(invite.orgName) + ": as " + role + ", from " + from + ", " + core::PeopleService::ageText(invite.createdAt, now);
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
    status.set(joining ? "Joining " + shownText(invite.orgName) + "\u2026" : "Declining\u2026");
    const Answer& call = joining ? m_join : m_decline;
    platform::TaskPool::shared().post([weak = weak_from_this(), call, invite, joining] {
        std::string error;
        try {
            call(invite);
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
            self->status.set(joining ? "You joined " + shownText(invite.orgName) + "."
                                     : "The invitation to " + shownText(invite.orgName) + " was declined.");
            if (joining && self->joined)
                self->joined();
            if (self->invites->empty() && !joining && self->close)
                self->close();
        });
    });
}

} // namespace ostrel::app
