#include "OstrelSessions/Ssh/Ssh2Errors.h"

#include <libssh2.h>

namespace ostrel::sessions::Ssh2Errors {

bool isConnectionLost(int code)
{
    switch (code) {
    case LIBSSH2_ERROR_SOCKET_NONE:
    case LIBSSH2_ERROR_SOCKET_SEND:
    case LIBSSH2_ERROR_SOCKET_RECV:
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    case LIBSSH2_ERROR_BANNER_RECV:
        return true;
    default:
        return false;
    }
}

std::string sentence(int code, std::string_view refusal)
{
    if (isConnectionLost(code))
        return std::string(connectionClosed);
    if (code == LIBSSH2_ERROR_TIMEOUT || code == LIBSSH2_ERROR_SOCKET_TIMEOUT)
        return std::string(noAnswer);
    return std::string(refusal);
}

} // namespace ostrel::sessions::Ssh2Errors
