#include "OstrelPlatform/OwnerCheck.h"

#include <security/pam_appl.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace ostrel::platform {

namespace {

struct Talk {
    const OwnerCheck::Conversation* conversation;
    const OwnerCheck::Notice* notice;
    bool cancelled = false;
};

// Frees what was handed out so far; PAM owns the answers only on success.
void freeAnswers(pam_response* answers, int count)
{
    for (int i = 0; i < count; ++i) {
        if (answers[i].resp) {
            std::memset(answers[i].resp, 0, std::strlen(answers[i].resp));
            std::free(answers[i].resp);
        }
    }
    std::free(answers);
}

int converse(int count, const pam_message** messages, pam_response** responses, void* data)
{
    auto* talk = static_cast<Talk*>(data);
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    auto* answers = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!answers)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const pam_message* message = messages[i];
        const std::string text = message->msg ? message->msg : "";
        switch (message->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
        case PAM_PROMPT_ECHO_ON: {
            auto answer = (*talk->conversation)({message->msg_style == PAM_PROMPT_ECHO_OFF, text});
            if (!answer) {
                talk->cancelled = true;
                freeAnswers(answers, count);
                return PAM_CONV_ERR;
            }
            answers[i].resp = strdup(answer->c_str());
            std::memset(answer->data(), 0, answer->size());
            if (!answers[i].resp) {
                freeAnswers(answers, count);
                return PAM_BUF_ERR;
            }
            break;
        }
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            if (*talk->notice)
                (*talk->notice)(text);
            break;
        default:
            freeAnswers(answers, count);
            return PAM_CONV_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

std::optional<std::string> currentUser()
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return std::string(found->pw_name);
}

// No authentication is possible here at all, as opposed to one that was refused.
bool unavailable(int status)
{
    return status == PAM_AUTHINFO_UNAVAIL || status == PAM_USER_UNKNOWN || status == PAM_ABORT
        || status == PAM_SYSTEM_ERR || status == PAM_BUF_ERR || status == PAM_SERVICE_ERR
        || status == PAM_MODULE_UNKNOWN || status == PAM_OPEN_ERR || status == PAM_SYMBOL_ERR;
}

} // namespace

OwnerCheck::Result OwnerCheck::verify(const Conversation& conversation, const Notice& notice, const Options& options)
{
    const auto user = options.user ? options.user : currentUser();
    if (!user)
        return Result::Unavailable;
    Talk talk{&conversation, &notice};
    const pam_conv pamConversation{converse, &talk};
    pam_handle_t* handle = nullptr;
    const std::string folder = options.configFolder ? options.configFolder->string() : std::string();
    int status = ::pam_start_confdir(options.service.c_str(), user->c_str(), &pamConversation,
                                     options.configFolder ? folder.c_str() : nullptr, &handle);
    if (status != PAM_SUCCESS)
        return Result::Unavailable;
    status = ::pam_authenticate(handle, 0);
    if (status == PAM_SUCCESS)
        status = ::pam_acct_mgmt(handle, 0);
    ::pam_end(handle, status);
    if (status == PAM_SUCCESS)
        return Result::Ok;
    if (talk.cancelled)
        return Result::Failed;
    return unavailable(status) ? Result::Unavailable : Result::Failed;
}

} // namespace ostrel::platform
