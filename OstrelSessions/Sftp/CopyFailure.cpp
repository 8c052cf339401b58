#include "OstrelSessions/Sftp/CopyFailure.h"

#include "OstrelSessions/Sftp/RemoteFile.h"
#include "OstrelSessions/Ssh/SshErrors.h"
#include "OstrelSessions/SystemError.h"

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cerrno>
#include <exception>
#include <string_view>

namespace ostrel::sessions {

namespace {

// Sentences lower layers throw that mean one of the causes above in other words.
std::string inPersonsWords(const std::string& text)
{
    if (text == "The server did not answer in time." || text == "The SSH operation did not finish in time.")
        return CopyFailure::serverSilent;
    if (text == "The SSH connection is not open." || text == "File access to this host is closed.")
        return CopyFailure::connectionLost;
    return text;
}

} // namespace

std::string CopyFailure::fromLibrary(int libraryError, unsigned long serverStatus, const std::string& libraryText)
{
    switch (libraryError) {
    case LIBSSH2_ERROR_SOCKET_SEND:
    case LIBSSH2_ERROR_SOCKET_RECV:
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    case LIBSSH2_ERROR_CHANNEL_CLOSED:
    case LIBSSH2_ERROR_CHANNEL_EOF_SENT:
    case LIBSSH2_ERROR_CHANNEL_FAILURE:
    case LIBSSH2_ERROR_BAD_USE:
        return connectionLost;
    case LIBSSH2_ERROR_TIMEOUT:
    case LIBSSH2_ERROR_SOCKET_TIMEOUT:
        return serverSilent;
    case LIBSSH2_ERROR_SFTP_PROTOCOL:
        switch (serverStatus) {
        case LIBSSH2_FX_PERMISSION_DENIED:
        case LIBSSH2_FX_WRITE_PROTECT:
            return "The server refused permission to write there.";
        case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM:
        case LIBSSH2_FX_QUOTA_EXCEEDED:
            return serverFull;
        case LIBSSH2_FX_NO_SUCH_FILE:
        case LIBSSH2_FX_NO_SUCH_PATH:
            return "The file or its folder is no longer on the server.";
        case LIBSSH2_FX_CONNECTION_LOST:
        case LIBSSH2_FX_NO_CONNECTION:
            return connectionLost;
        default:
            break;
        }
        // OpenSSH's server answers a failed write with the plain "failure" status; the disk
        // being full is by far the most common reason, but it cannot be told for certain.
        if (serverStatus == LIBSSH2_FX_FAILURE)
            return "The server could not write the file (its disk may be full).";
        return "The server refused the copy (code " + std::to_string(serverStatus) + ").";
    default:
        return "The copy failed: " + libraryText + ".";
    }
}

std::string CopyFailure::fromStatus(unsigned long serverStatus)
{
    return fromLibrary(LIBSSH2_ERROR_SFTP_PROTOCOL, serverStatus, "");
}

std::string CopyFailure::fromSystem(int error, const std::string& path)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return localFull;
    case EACCES:
    case EPERM:
    case EROFS:
        return "This computer refused permission to write '" + path + "'.";
    default:
        return "'" + path + "' could not be written: " + systemErrorText(error) + ".";
    }
}

std::string CopyFailure::cutInPlace(const std::string& path)
{
    return "'" + path + "' could only be written in place, since its folder takes no new files, so what it holds "
           "now is incomplete.";
}

std::string CopyFailure::leftBehind(bool oldKept, const std::string& temporaryPath)
{
    return std::string(oldKept ? "The old file was kept; the" : "The")
         + " unfinished copy could not be removed and is still there as '" + temporaryPath + "'.";
}

std::string CopyFailure::leftBehind(bool oldKept, const std::vector<std::string>& temporaryPaths)
{
    if (temporaryPaths.size() == 1)
        return leftBehind(oldKept, temporaryPaths.front());
    std::string names;
    for (size_t i = 0; i < temporaryPaths.size(); ++i) {
        if (i > 0)
            names += i + 1 == temporaryPaths.size() ? " and " : ", ";
        names += "'" + temporaryPaths[i] + "'";
    }
    return std::string(oldKept ? "The old file was kept; the" : "The")
         + " unfinished copies could not be removed and are still there as " + names + ".";
}

std::string CopyFailure::wholeLeftBehind(const std::string& target, const std::string& temporaryPath)
{
    return "The old '" + target + "' may be gone; the whole new copy is kept as '" + temporaryPath + "'.";
}

std::string CopyFailure::mayStillBePlaced(const std::string& temporaryPath)
{
    return "The server was asked to put the whole new copy in place and may still do so; until then the old file "
           "stays and the new one is '" + temporaryPath + "'.";
}

std::string CopyFailure::sentence(const std::string& cause, const std::optional<std::string>& outcome)
{
    std::string text = inPersonsWords(cause);
    if (outcome && !outcome->empty() && !std::string_view(text).ends_with(*outcome))
        text += " " + *outcome;
    return text;
}

bool CopyFailure::leftSomething(const std::optional<std::string>& outcome)
{
    return outcome && !outcome->empty() && *outcome != oldKept && *outcome != nothingLeft;
}

void CopyFailure::rethrow(const std::optional<std::string>& outcome)
{
    try {
        throw;
    } catch (const CopyCancelledError&) {
        throw;
    } catch (const CancelledError& cancelled) {
        if (leftSomething(outcome))
            throw CopyCancelledError(cancelled.what(), *outcome);
        throw;
    } catch (const std::exception& error) {
        const bool notFound = [&] {
            const auto* remote = dynamic_cast<const RemoteFileError*>(&error);
            return remote && remote->notFound();
        }();
        throw RemoteFileError(sentence(error.what(), outcome), notFound);
    }
}

} // namespace ostrel::sessions
