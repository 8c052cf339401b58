#pragma once
// The one place where the SSH library's error codes become words for a person. A code that
// means the connection itself ended reads the same wherever it surfaces, instead of the
// library's English for the step that noticed it ("Failed waiting for channel success").

#include <string>
#include <string_view>

namespace ostrel::sessions::Ssh2Errors {

inline constexpr std::string_view connectionClosed = "The server closed the connection.";
inline constexpr std::string_view noAnswer = "The server did not answer in time.";

// True for the codes of a connection that ended under the call (the server went away, or its
// side of the socket closed).
bool isConnectionLost(int code);
// The sentence for a failed step: connectionClosed when the connection ended, noAnswer for a
// time-out, else `refusal`, the step's own sentence ("The server refused to run the command.").
std::string sentence(int code, std::string_view refusal);

} // namespace ostrel::sessions::Ssh2Errors
