#pragma once
// The Transfer page: the header with "Move hosts" and "Import clients…", and the two-pane
// copier over the transfer service's current model (rebuilt when the service replaces it).
// The views keep no state of their own. Main thread.

#include "Ostrel/App/WindowHost.h"
#include "Ostrel/UI/ThemePalette.h"

#include <QPushButton>
#include <QWidget>

#include <memory>
#include <string>

class QLabel;
class QCheckBox;

namespace ostrel::app {

class AppState;
class TransferModel;
class TransferService;

// A square symbol button of the middle column: 44 by 40, the symbol in its tint on a raised
// rounded ground; its help is its tooltip and accessible name.
class CopyButton : public QPushButton {
public:
    CopyButton(const std::string& icon, const std::string& help, ThemeRole tint, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {44, 40}; }
    double opacity() const { return m_opacity; }
    void setOpacity(double opacity);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_glyph;
    ThemeRole m_tint;
    double m_opacity = 1.0;
};

class TransferBrowser : public QWidget {
public:
    explicit TransferBrowser(std::shared_ptr<TransferModel> model, QWidget* parent = nullptr);
    ~TransferBrowser() override;
    const std::shared_ptr<TransferModel>& model() const { return m_model; }
    CopyButton* toRight() const { return m_toRight; }
    CopyButton* toLeft() const { return m_toLeft; }
    CopyButton* cancelButton() const { return m_cancel; }
    QLabel* statusLabel() const { return m_status; }
    QCheckBox* directBox() const { return m_direct; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    std::shared_ptr<TransferModel> m_model;
    CopyButton* m_toRight;
    CopyButton* m_toLeft;
    CopyButton* m_cancel;
    QLabel* m_status;
    QCheckBox* m_direct;
    uint64_t m_observers[4] = {};
};

class TransferPage : public QWidget {
public:
    explicit TransferPage(WindowHost& host, QWidget* parent = nullptr);
    ~TransferPage() override;
    TransferBrowser* browser() const { return m_browser; }

private:
    void showBrowser();

    WindowHost& m_host;
    std::shared_ptr<AppState> m_app;
    std::weak_ptr<TransferService> m_service;
    QWidget* m_content;
    TransferBrowser* m_browser = nullptr;
    uint64_t m_modelObserver = 0;
};

} // namespace ostrel::app
