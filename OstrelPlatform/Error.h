#pragma once
// The one base of every error the system throws. what() is a whole sentence a person can
// act on; technical detail goes to the log where the error is thrown, never into the text.

#include <stdexcept>
#include <string>

namespace ostrel {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A deadline passed before an operation finished (withTimeout, sockets with deadlines).
class TimeoutError : public Error {
public:
    using Error::Error;
};

// An operation stopped because its CancelToken was cancelled.
class CancelledError : public Error {
public:
    using Error::Error;
};

} // namespace ostrel
