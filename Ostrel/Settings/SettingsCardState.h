#pragma once
// What the Settings page's cards keep while the page stays on screen: everything else they
// show is read afresh at every drawing. The page owns one and hands it to the cards, so a
// redraw keeps the phone card's status line and typed wait, and where the client list was
// scrolled to. No Qt here.

#include <string>

namespace ostrel::app {

struct SettingsCardState {
    int promptsScroll = 0;      // the approval prompts card's client list
    std::string phoneNote;
    bool phoneNoteIsError = false;
    std::string phoneWaitText;  // empty: the wait field shows the saved value
};

} // namespace ostrel::app
