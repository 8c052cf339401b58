#pragma once
// The root state's parts as the windowed application has them: the standard parts and the
// tray mode, whose feature step runs after the features at every sign-in.

#include "Ostrel/App/AppState.h"

namespace ostrel::app {

namespace AppComposition {
    AppParts parts();
} // namespace AppComposition

} // namespace ostrel::app
