#pragma once
// The camera sheet: the live picture while its CameraScan looks for a host QR code, the
// problem when the camera cannot be used, and Cancel. The scan starts when the sheet first
// shows and stops whenever it goes away. Main thread.

#include "Ostrel/App/Actions.h"
#include "Ostrel/HostTransfer/CameraScan.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QLabel;

namespace ostrel::app {

// A capture device that can also show what it sees.
class CameraSource : public CameraDevice {
public:
    // The live picture, made once, before start; owned by the caller.
    virtual QWidget* makePreview() = 0;
};

namespace CameraSources {
    // The system's default camera, or the source set below.
    std::shared_ptr<CameraSource> make();
    // Tests: a source of their own; it counts as a camera that exists. Empty restores the system's.
    void setMaker(std::function<std::shared_ptr<CameraSource>()> maker);
    // Installs CameraScan's probe: a maker set, or a video input the system lists.
    void install();
} // namespace CameraSources

class CameraScanView : public QWidget {
public:
    CameraScanView(std::shared_ptr<CameraSource> source, std::shared_ptr<CameraScan> camera,
                   std::function<void(const std::string&)> found, std::function<void()> cancel,
                   QWidget* parent = nullptr);
    ~CameraScanView() override;

    static std::shared_ptr<SheetContent> sheet(std::shared_ptr<CameraSource> source, std::shared_ptr<CameraScan> camera,
                                               std::function<void(const std::string&)> found,
                                               std::function<void()> cancel);

    const std::string& problem() const { return m_problem; }
    const std::shared_ptr<CameraScan>& camera() const { return m_camera; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<CameraSource> m_source;
    std::shared_ptr<CameraScan> m_camera;
    std::function<void(const std::string&)> m_found;
    std::function<void()> m_cancel;
    std::string m_problem;
    QLabel* m_problemLabel = nullptr;
    bool m_started = false;
};

} // namespace ostrel::app
