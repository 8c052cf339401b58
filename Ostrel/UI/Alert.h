#pragma once
// What a modal alert shows and how it ended, apart from any toolkit, and the seam through
// which Prompts puts one on screen. The application presents alerts as Qt dialogs
// (AlertDialog.h); tests present them with a stand-in that answers for the person.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::app {

enum class Destructive : uint8_t { No, Yes };
enum class Echo : uint8_t { Plain, Secure };
// A question that approves or destroys: its "Cancel" is the default and focused button and the
// only one the keyboard reaches, so no key typed in a terminal's rhythm (Return, Tab then Return,
// a key still held, any key or click in the alert's first moment) says yes. The first button then
// takes a deliberate act: a click, or Ctrl+Return, which the alert states.
enum class Deliberate : uint8_t { No, Yes };

struct AlertField {
    std::string label;      // shown above the field; empty for the lone field of a question
    std::string initial;
    Echo echo = Echo::Plain;
    friend bool operator==(const AlertField&, const AlertField&) = default;
};

// Words an alert quotes from someone else (a server's sign-in questions): shown apart from the
// alert's own, in a frame under `caption` with the fields, whose labels are theirs too. The
// frame holds a bounded number of lines and scrolls, so the alert fits the screen.
struct OutsideWords {
    std::string caption;
    std::string text;
    friend bool operator==(const OutsideWords&, const OutsideWords&) = default;
};

struct Alert {
    std::string messageText;        // the headline
    std::string informativeText;    // the body
    // The first button is the default one (Return) and the only acceptance; a button titled
    // "Cancel" answers Escape.
    std::vector<std::string> buttons;
    Destructive firstIsDestructive = Destructive::No;
    std::optional<std::string> checkbox;   // an unticked check box with this title
    std::vector<AlertField> fields;        // the first one takes the typing
    std::optional<OutsideWords> outside;
    Deliberate deliberate = Deliberate::No;
    friend bool operator==(const Alert&, const Alert&) = default;
};

struct AlertAnswer {
    std::optional<size_t> button;   // which button ended the alert; none when it was closed for it
    bool checked = false;           // the check box when the alert ended
    std::vector<std::string> texts; // the fields' texts, in order
};

// Shared by an alert on screen and whoever may end it from outside (the other side of a race).
// The presenter attaches the ending while its alert is up; `end` runs on the main thread and
// ends the alert only if it is still the front modal window.
class AlertEnding {
public:
    void attach(std::function<void()> endIfFront) { m_endIfFront = std::move(endIfFront); }
    void detach() { m_endIfFront = nullptr; }
    void end() const
    {
        if (m_endIfFront)
            m_endIfFront();
    }

private:
    std::function<void()> m_endIfFront;
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // Shows the alert modally on the main thread and returns once it has ended. While it is up
    // the main queue keeps being served. `ending` is attached for the alert's time on screen.
    virtual AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>& ending) = 0;
};

} // namespace ostrel::app
