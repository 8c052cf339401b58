#pragma once
// Every failure of a call to the hosted backend: the sentence for the person (also what()),
// the HTTP status of the refused request (0 when the failure arose on this side) and an
// optional machine-readable code ("network" and "timeout" for transport failures, else the
// backend's own error code or one chosen where the error is made).

#include "OstrelPlatform/Error.h"

#include <optional>
#include <string>

namespace ostrel::data {

class SupabaseError : public ostrel::Error {
public:
    explicit SupabaseError(const std::string& message, int status = 0, std::optional<std::string> code = std::nullopt)
        : Error(message), m_status(status), m_code(std::move(code))
    {
    }

    std::string message() const { return what(); }
    std::string errorDescription() const { return what(); }
    int status() const { return m_status; }
    const std::optional<std::string>& code() const { return m_code; }

private:
    int m_status;
    std::optional<std::string> m_code;
};

} // namespace ostrel::data
