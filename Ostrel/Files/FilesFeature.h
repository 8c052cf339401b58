#pragma once
// The files feature's place in the signed-in period: at every sign-in it adds what closes the
// files' windows again at sign-out (and at quit, which runs the same hooks).

namespace ostrel::app {

class AppState;

namespace FilesFeature {
    void install(AppState& app);
} // namespace FilesFeature

} // namespace ostrel::app
