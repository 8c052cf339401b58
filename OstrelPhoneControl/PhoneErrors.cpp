#include "OstrelPhoneControl/PhoneErrors.h"

#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace ostrel::phonecontrol {

namespace {

const char* cryptoText(PhoneCryptoError::Code code)
{
    return code == PhoneCryptoError::badKey ? "A phone channel key is not usable."
                                            : "The phone message is too long to send.";
}

const char* linkText(PhoneLinkError::Code code)
{
    switch (code) {
    case PhoneLinkError::notPaired: return "That phone is not paired with this computer.";
    case PhoneLinkError::tooManyWaiting: return "Too many questions are waiting for a phone's answer.";
    case PhoneLinkError::countersUsedUp: break;
    }
    return "The pairing with that phone cannot send any more messages; pair the phone again.";
}

} // namespace

PhoneCryptoError::PhoneCryptoError(Code code) : Error(cryptoText(code)), m_code(code) {}

PhoneLinkError::PhoneLinkError(Code code) : Error(linkText(code)), m_code(code) {}

std::string errorTypeName(const std::exception& error)
{
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // Namespaces and enclosing classes go; template arguments have none here.
    const size_t colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string errorTypeName(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorTypeName(e);
    } catch (...) {
        return "unknown error";
    }
}

} // namespace ostrel::phonecontrol
