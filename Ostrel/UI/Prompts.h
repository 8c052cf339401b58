#pragma once
// The one place where the application puts up a modal alert: yes/no questions, a question
// with a check box, one-line text and secret questions, a server's keyboard-interactive
// questions, the approval raced against another answerer, and the failure alert. Every call
// blocks on the main thread until the alert ends; the main queue is served meanwhile, except
// the approval of an outside caller's question, which does not wait.

#include "Ostrel/UI/Alert.h"
#include "OstrelAppCore/Control/QuestionSpec.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::app {

enum class AllowEmpty : uint8_t { No, Yes };

// What an approval alert shows (AI command control, phone questions).
using QuestionSpec = core::QuestionSpec;

// One question of a server's keyboard-interactive sign-in.
struct KeyboardPrompt {
    std::string text;
    bool echo = false;
};

// The other side of a race hands its closer over through this: it stores the closer and
// answers true, or answers false when it has already answered, and the alert is not shown.
// The closer may then be called from any thread.
using CloserInstall = std::function<bool(std::function<void()> closer)>;

// The error log's part in the failure alert: it records the failure (logs it, hands it to crash
// reporting, counts it against its kind) and answers the alert's text, or nothing when this
// failure is only counted. `closed` is told when the alert has been dismissed.
class FailureReports {
public:
    virtual ~FailureReports() = default;
    virtual std::optional<std::string> record(const std::string& title, const std::exception& error,
                                              std::chrono::system_clock::time_point now) = 0;
    virtual void closed() = 0;
};

namespace Prompts {
    bool confirm(const std::string& title, const std::string& message, const std::string& confirm,
                 Destructive destructive);

    // A question that lets an AI tool, the assistant or a phone act (a host key it connects
    // with, its tools, the organisation's questions for it): always deliberate, whether or not
    // the first button is drawn as destructive. True only when the person chose it.
    bool approve(const std::string& title, const std::string& message, const std::string& confirm,
                 Destructive destructive);

    struct ConfirmOption {
        bool yes = false;
        bool option = false;   // true only with yes and the box ticked when the alert closed
        friend bool operator==(const ConfirmOption&, const ConfirmOption&) = default;
    };
    ConfirmOption confirm(const std::string& title, const std::string& message, const std::string& confirm,
                          const std::string& option);

    // The typed text, untrimmed; nothing for Cancel, and for an empty text unless allowed.
    // Deliberate (asked for an AI tool's act): keys typed as it shows go nowhere, and only a
    // click or Ctrl+Return answers it.
    std::optional<std::string> secret(const std::string& title, const std::string& message,
                                      const std::string& confirm, AllowEmpty allowEmpty = AllowEmpty::No,
                                      Deliberate deliberate = Deliberate::No);
    // The answer trimmed of blanks and tabs; nothing for Cancel or an answer left empty.
    std::optional<std::string> text(const std::string& title, const std::string& message,
                                    const std::string& confirm, const std::string& initial,
                                    Deliberate deliberate = Deliberate::No);
    // The fields' texts, in order and untrimmed; nothing for Cancel.
    std::optional<std::vector<std::string>> fields(const std::string& title, const std::string& message,
                                                   const std::string& confirm, const std::vector<AlertField>& fields);
    // The index of the button the person chose among `buttons` (the first is the default one
    // and may be marked destructive); nothing when the alert was closed otherwise.
    // Deliberate when the first is destructive or when asked for.
    std::optional<size_t> choose(const std::string& title, const std::string& message,
                                 const std::vector<std::string>& buttons, Destructive firstIsDestructive,
                                 Deliberate deliberate = Deliberate::No);
    // An alert titled with the product's name that tells the person something, with "OK".
    void inform(const std::string& message);
    // An alert with its own headline and body, and "OK".
    void notice(const std::string& title, const std::string& message);
    // An alert with several buttons, the first the default; which one ended it, or nothing when
    // it was closed for it.
    std::optional<size_t> choose(const std::string& title, const std::string& message,
                                 const std::vector<std::string>& buttons);
    // One answer per prompt, in order and untrimmed; no list at all when the person cancelled
    // (the caller decides what a cancel means for the sign-in). No prompts: an empty list,
    // without an alert.
    std::optional<std::vector<std::string>> answer(const std::string& client, const std::string& instruction,
                                                   const std::vector<KeyboardPrompt>& prompts,
                                                   Deliberate deliberate = Deliberate::No);

    // The question a caller outside this process puts to the person, as the question queue
    // shows it, one at a time: the spec's headline, its message and footnote, who asks and the
    // `status` line about what waits behind it; the confirming button, "Cancel", and "Refuse
    // the rest" when the spec names who asks; the spec's boxes (a secret one shows no
    // characters) and the words it quotes, apart from its own. Always deliberate. It does not
    // wait, and keeps no other window from being used (Quit among them): `done` is told the
    // chosen button's index (none when the alert was closed otherwise) and the boxes' texts,
    // once; `ending` ends it unanswered or changes its status line.
    void approval(const QuestionSpec& spec, const std::string& status, const std::shared_ptr<AlertEnding>& ending,
                  std::function<void(std::optional<size_t> button, std::vector<std::string> texts)> done);
    // The line the approval shows under its message: who asks, then `waiting`.
    std::string approvalStatus(const QuestionSpec& spec, const std::string& waiting);

    // Shows that work runs elsewhere, with only "Cancel", until the person ends the alert or the
    // closer handed to `install` does (the work calls it from any thread once it ends; a late
    // call ends nothing). The caller tells which of the two happened.
    void working(const std::string& title, const std::string& message, const CloserInstall& install);

    // Tells the person that an action failed, under a short title of what failed.
    void failed(const std::string& title, const std::exception& error);

    // Seams. An empty presenter restores the Qt dialogs; empty reports restore the error log;
    // an empty clock restores the system clock.
    void setPresenter(std::shared_ptr<AlertPresenter> presenter);
    void setFailureReports(std::shared_ptr<FailureReports> reports);
    void setClock(std::function<std::chrono::system_clock::time_point()> clock);
} // namespace Prompts

} // namespace ostrel::app
