#pragma once
// Private to the module: the handlers behind TerminalEmulator's dispatch tables, split by
// kind over TerminalEmulator.cpp (states, controls, escapes), CsiDispatch.cpp (control
// sequences, modes, SGR) and OscCommands.cpp.

#include "OstrelTerminal/TerminalEmulator.h"

namespace ostrel::terminal {

struct TerminalEmulator::Dispatch {
    using Emulator = TerminalEmulator;

    static void executeControl(Emulator& e, char32_t c);
    static void escape(Emulator& e, char32_t c);
    static void escapeFinal(Emulator& e, char32_t c);
    static void csi(Emulator& e, char32_t final);
    static void decModes(Emulator& e, bool set);
    static void selectGraphicRendition(Emulator& e);
    static void endOsc(Emulator& e);
    static void fullReset(Emulator& e);
};

} // namespace ostrel::terminal
