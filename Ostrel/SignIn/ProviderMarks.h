#pragma once
// The small marks of the sign-in window's buttons, drawn from path data of this project's own
// on a 24-unit canvas: the four-colour letter G beside "Continue with Google", the four
// squares beside "Continue with Microsoft", and a person with a key for the passkey buttons
// (in the text colour). Main thread.

#include "Ostrel/UI/SvgPathShape.h"

namespace ostrel::app {

class GoogleMark : public ShapeMark {
public:
    explicit GoogleMark(int size, QWidget* parent = nullptr);
};

class MicrosoftMark : public ShapeMark {
public:
    explicit MicrosoftMark(int size, QWidget* parent = nullptr);
};

class PasskeyGlyph : public ShapeMark {
public:
    explicit PasskeyGlyph(int size, QWidget* parent = nullptr);
};

} // namespace ostrel::app
