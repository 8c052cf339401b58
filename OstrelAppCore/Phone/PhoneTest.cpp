#include "OstrelAppCore/Phone/PhoneTest.h"

#include "OstrelAppCore/Phone/PhoneControlService.h"
#include "OstrelAI/Json/JSON.h"
#include "OstrelPhoneControl/PhoneErrors.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace ostrel::core {

using phonecontrol::PhoneAsk;

namespace {

// The test questions sent and not yet waited for; an entry leaves when someone waits for it.
struct Waiting {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<PhoneAsk>> questions;
};

Waiting& waiting()
{
    static Waiting* registry = new Waiting;
    return *registry;
}

std::optional<std::string> text(const data::JSONObject& args, std::string_view key)
{
    const auto* value = args.find(key);
    return value ? value->stringValue() : std::nullopt;
}

void log(PhoneControlService& service, const std::string& line)
{
    service.log().write(line, std::chrono::system_clock::now());
}

} // namespace

std::optional<PhoneTest::Request> PhoneTest::parse(const std::vector<std::string>& arguments)
{
    auto at = std::find(arguments.begin(), arguments.end(), switchName);
    if (at == arguments.end())
        return std::nullopt;
    Request request{"Test question from Ostrel", "This is a test. Answer it any way you like: nothing happens.",
                    "allow"};
    std::vector<std::string> positional;
    for (auto it = at + 1; it != arguments.end(); ++it) {
        if (*it == "--kind") {
            if (it + 1 != arguments.end())
                request.kind = *++it;
            continue;
        }
        if (it->rfind("--", 0) == 0)
            continue;
        positional.push_back(*it);
    }
    if (!positional.empty())
        request.title = positional[0];
    if (positional.size() > 1)
        request.body = positional[1];
    return request;
}

ControlBridge::Reply PhoneTest::handle(PhoneControlService* service, const data::JSONObject& args,
                                       std::chrono::milliseconds waitLimit)
{
    if (!service)
        return {false, "Phone control isn't running (sign in and open the vault first)."};

    if (const auto id = text(args, "wait")) {
        std::shared_ptr<PhoneAsk> question;
        {
            std::lock_guard lock(waiting().lock);
            const auto found = waiting().questions.find(*id);
            if (found == waiting().questions.end())
                return {false, "No test question has that id."};
            question = found->second;
            waiting().questions.erase(found);
        }
        const auto answer = question->answerWithin(waitLimit);
        log(*service, "test prompt " + id->substr(0, 8) + " "
                          + (!answer ? "had no answer" : answer->allow ? "answered: allow" : "answered: deny"));
        return {true, describe(answer)};
    }

    if (!service->on())
        return {false, "Phone control is off. Switch it on in Settings, PHONE CONTROL."};
    if (service->link().pairs().enabled().empty())
        return {false, "No phone is paired."};
    if (service->link().unavailable())
        return {false, "Phone control isn't available yet."};
    const std::string title = text(args, "title").value_or("Test");
    const std::string body = text(args, "body").value_or("");
    const std::string kind = text(args, "kind").value_or("allow");
    std::shared_ptr<PhoneAsk> question;
    try {
        question = service->link().testPrompt(title, body, kind);
    } catch (const phonecontrol::PhoneLinkError&) {
        return {false, PhoneControlService::tooManyText};
    }
    if (!question)
        return {false, "Nothing was sent."};
    {
        std::lock_guard lock(waiting().lock);
        waiting().questions[question->id()] = question;
    }
    log(*service, "test prompt " + question->id().substr(0, 8) + " sent kind=" + kind);
    return {true, question->id()};
}

std::string PhoneTest::describe(const std::optional<phonecontrol::PhoneAnswer>& answer)
{
    if (!answer)
        return "No answer came from a phone (it could not be sent, or Ostrel was signed out).";
    std::string out = answer->pairName.empty() ? "No phone (the question ran out)" : answer->pairName;
    out += ": ";
    if (!answer->allow) {
        out += "Deny";
    } else {
        out += "Allow";
        switch (answer->scope) {
        case phonecontrol::AnswerScope::once: out += " once"; break;
        case phonecontrol::AnswerScope::hour: out += " for an hour"; break;
        case phonecontrol::AnswerScope::session: out += " for the session"; break;
        }
    }
    if (answer->note)
        out += ", with a note: " + *answer->note;
    return out;
}

int PhoneTest::run(const std::vector<std::string>& arguments, const std::function<void(const std::string&)>& output,
                   const std::optional<std::string>& socketPath, double waitSeconds)
{
    const auto request = parse(arguments);
    if (!request)
        return 2;
    if (request->kind != "allow" && request->kind != "delete" && request->kind != "claude") {
        output("--kind is allow, delete or claude.");
        return 2;
    }
    const ai::JSONObject send{{"title", ai::JSON(request->title)}, {"body", ai::JSON(request->body)},
                              {"kind", ai::JSON(request->kind)}};
    const auto sent = ControlBridge::askEnvelope(envelope, send, 20, socketPath);
    if (!sent) {
        output("Ostrel isn't running or is locked.");
        return 1;
    }
    if (!sent->ok) {
        output(sent->text);
        return 1;
    }
    output("Sent. Waiting for an answer (up to 5 minutes)...");
    const auto answered = ControlBridge::askEnvelope(envelope, {{"wait", ai::JSON(sent->text)}}, waitSeconds, socketPath);
    if (!answered) {
        output("Ostrel stopped answering.");
        return 1;
    }
    output(answered->text);
    return answered->ok ? 0 : 1;
}

} // namespace ostrel::core
