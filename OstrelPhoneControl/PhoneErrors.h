#pragma once
// The errors of the phone channel's lower layers. Each is one case of a small enumeration
// that callers compare and switch on; what() is a sentence for the log. errorTypeName gives
// the bare type name of any error, for the link's log lines.

#include "OstrelPlatform/Error.h"

#include <cstdint>
#include <exception>
#include <string>

namespace ostrel::phonecontrol {

class PhoneCryptoError : public ostrel::Error {
public:
    enum Code : uint8_t {
        badKey,    // a key is not 32 bytes, not accepted, or the agreement gives nothing usable
        tooLong,   // an inner message's text is longer than 8192 bytes
    };
    explicit PhoneCryptoError(Code code);
    Code code() const { return m_code; }
    friend bool operator==(const PhoneCryptoError& a, const PhoneCryptoError& b) { return a.m_code == b.m_code; }

private:
    Code m_code;
};

class PhoneLinkError : public ostrel::Error {
public:
    enum Code : uint8_t {
        notPaired,        // a counter was asked for a pair the registry does not hold
        tooManyWaiting,   // 20 questions already wait for an answer
        countersUsedUp,   // the pair's next counter would pass 2^63 - 1
    };
    explicit PhoneLinkError(Code code);
    Code code() const { return m_code; }
    friend bool operator==(const PhoneLinkError& a, const PhoneLinkError& b) { return a.m_code == b.m_code; }

private:
    Code m_code;
};

// The error's type name without namespaces ("SupabaseError", "PhoneCryptoError").
std::string errorTypeName(const std::exception& error);
// The same for a caught exception of any kind; "unknown error" for one that is no std::exception.
std::string errorTypeName(const std::exception_ptr& error);

} // namespace ostrel::phonecontrol
