#pragma once

namespace ostrel::app {

// Work posted for a loop that turns no more is dropped while the application is whole: Qt would
// destroy it in its own destructor, under the lock of its event queue, where a destructor that
// posts (a window's deleteLater) waits on it for ever, and what the work holds would go after
// the application it needs. Dropping can post anew, so a few rounds.
void dropPostedWork();

// Declared right after the application object, it goes last of all while the application is
// whole, and drops whatever the objects made after it posted as they went.
class PostedWorkDrop {
public:
    PostedWorkDrop() = default;
    ~PostedWorkDrop() { dropPostedWork(); }
    PostedWorkDrop(const PostedWorkDrop&) = delete;
    PostedWorkDrop& operator=(const PostedWorkDrop&) = delete;
};

} // namespace ostrel::app
