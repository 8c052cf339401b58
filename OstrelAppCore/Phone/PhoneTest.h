#pragma once
// The phone test: a test question sent to the paired phones without an AI tool, and its
// answer as one line. The application side of the "phone-test" envelope sends it and waits
// for it; `describe` is also what the settings page's phone test shows.

#include "OstrelAppCore/Control/ControlBridge.h"
#include "OstrelPhoneControl/PhoneAsk.h"

#include "OstrelData/JSONValue.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {

class PhoneControlService;

namespace PhoneTest {
    inline constexpr const char* switchName = "--phone-test-prompt";
    inline constexpr const char* envelope = "phone-test";

    struct Request {
        std::string title;
        std::string body;
        std::string kind;
        friend bool operator==(const Request&, const Request&) = default;
    };
    // The arguments after the switch: "--kind K", then title and body; nothing without it.
    std::optional<Request> parse(const std::vector<std::string>& arguments);

    // One "phone-test" request: {"title", "body", "kind"} sends, {"wait": id} waits up to
    // `waitLimit` for that question's answer. Blocks while waiting; never on the main thread.
    ControlBridge::Reply handle(PhoneControlService* service, const data::JSONObject& args,
                                std::chrono::milliseconds waitLimit);

    std::string describe(const std::optional<phonecontrol::PhoneAnswer>& answer);

    // The command line: sends the test question to the running application over its socket
    // (none: the default path), waits up to `waitSeconds` for the answer and prints it through
    // `output`, one line a call. The exit status: 0 answered, 1 not sent or no reply, 2 bad use.
    int run(const std::vector<std::string>& arguments, const std::function<void(const std::string&)>& output,
            const std::optional<std::string>& socketPath, double waitSeconds);
} // namespace PhoneTest

} // namespace ostrel::core
