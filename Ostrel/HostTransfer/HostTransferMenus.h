#pragma once
// The Qt side of moving hosts: the "Move hosts" menus, and the picture readers the flows use
// (files through QImageReader, the clipboard's picture, the camera). Main thread.

class QMenu;
class QWidget;

namespace ostrel::app {

class AppState;

namespace HostTransferMenus {
    // The home action's menu at the mouse pointer.
    void popUpMoveHosts(AppState& app);
    QMenu* moveHostsMenu(AppState& app, QWidget* parent);
    QMenu* transferPageMenu(AppState& app, QWidget* parent);
    void installPictureReaders();
} // namespace HostTransferMenus

} // namespace ostrel::app
