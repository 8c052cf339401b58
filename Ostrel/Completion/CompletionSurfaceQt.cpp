#include "Ostrel/Completion/CompletionSurfaceQt.h"

#include "Ostrel/Completion/CompletionPopup.h"
#include "Ostrel/Tabs/SessionTab.h"
#include "Ostrel/Tabs/TabTerminalView.h"
#include "OstrelAppCore/Completion/CompletionSupport.h"
#include "OstrelTerminalView/TerminalView.h"

#include <QKeyEvent>
#include <QPointer>
#include <QTimer>

namespace ostrel::app {

namespace {

CompletionKey keyOf(const QKeyEvent& event)
{
    using Key = CompletionKey::Key;
    CompletionKey key;
    switch (event.key()) {
    case Qt::Key_Space: key.key = Key::space; break;
    case Qt::Key_I: key.key = Key::letterI; break;
    case Qt::Key_Return: key.key = Key::returnKey; break;
    case Qt::Key_Enter: key.key = Key::enter; break;
    case Qt::Key_Tab: key.key = Key::tab; break;
    case Qt::Key_Backtab: key.key = Key::backtab; break;
    case Qt::Key_Escape: key.key = Key::escape; break;
    case Qt::Key_Down: key.key = Key::down; break;
    case Qt::Key_Up: key.key = Key::up; break;
    case Qt::Key_Right: key.key = Key::right; break;
    default: break;
    }
    // The keypad flag is not a modifier here: arrows carry it on some keyboards.
    const auto mods = event.modifiers();
    key.shift = mods.testFlag(Qt::ShiftModifier);
    key.control = mods.testFlag(Qt::ControlModifier);
    key.alt = mods.testFlag(Qt::AltModifier);
    key.meta = mods.testFlag(Qt::MetaModifier);
    return key;
}

class WidgetSurface final : public CompletionSurface {
public:
    WidgetSurface(SessionTab& tab, terminal::TerminalView* view, CompletionPopupModel& model)
        : m_tab(tab.weak_from_this()), m_view(view), m_popup(new CompletionPopup(model, view))
    {
        m_popup->hide();
    }
    ~WidgetSurface() override
    {
        if (m_view)
            m_view->keyFilter = nullptr;
        delete m_popup.data();
    }

    std::string ghostText() const override { return m_view ? m_view->ghostText() : std::string(); }
    void setGhostText(const std::string& text) override
    {
        if (m_view && m_view->ghostText() != text)
            m_view->setGhostText(text);
    }
    std::string textBeforeCursor() const override
    {
        auto tab = m_tab.lock();
        return tab ? tab->emulator->textBeforeCursor(core::CompletionSupport::TypedCells) : std::string();
    }
    std::string recentText(int64_t lines) const override { return m_view ? m_view->recentText(lines) : std::string(); }
    bool isScrolledBack() const override { return m_view && m_view->isScrolledBack(); }

    bool popupVisible() const override { return m_popup && m_popup->isVisible(); }
    void hidePopup() override
    {
        if (m_popup)
            m_popup->hide();
    }
    PopupSize showPopup() override
    {
        if (!m_popup)
            return {};
        m_popup->show();
        m_popup->raise();
        const QSize size = m_popup->sizeHint();
        return {double(size.width()), double(size.height())};
    }
    void placePopup(double x, double y, double width, double height) override
    {
        if (m_popup)
            m_popup->setGeometry(qRound(x), qRound(y), qRound(width), qRound(height));
    }
    PopupPoint cursorAnchor() const override
    {
        const QPointF at = m_view ? m_view->cursorAnchor() : QPointF();
        return {at.x(), at.y()};
    }
    PopupSize bounds() const override
    {
        return m_view ? PopupSize{double(m_view->width()), double(m_view->height())} : PopupSize{};
    }
    double cellHeight() const override { return m_view ? m_view->cellSize().height() : 0; }
    void setKeyFilter(std::function<bool(const CompletionKey&)> filter) override
    {
        if (m_view)
            m_view->keyFilter = [filter](const QKeyEvent& event) { return filter(keyOf(event)); };
    }

private:
    std::weak_ptr<SessionTab> m_tab;
    QPointer<terminal::TerminalView> m_view;
    QPointer<CompletionPopup> m_popup;
};

// A tab without a widget: the row text from its headless view, a ghost text nobody sees.
class HeadlessSurface final : public CompletionSurface {
public:
    explicit HeadlessSurface(SessionTab& tab) : m_tab(tab.weak_from_this()) {}
    std::string ghostText() const override { return m_ghost; }
    void setGhostText(const std::string& text) override { m_ghost = text; }
    std::string textBeforeCursor() const override
    {
        auto tab = m_tab.lock();
        return tab ? tab->emulator->textBeforeCursor(core::CompletionSupport::TypedCells) : std::string();
    }
    std::string recentText(int64_t) const override { return {}; }
    bool isScrolledBack() const override { return false; }
    bool popupVisible() const override { return m_visible; }
    void hidePopup() override { m_visible = false; }
    PopupSize showPopup() override
    {
        m_visible = true;
        return {};
    }
    void placePopup(double, double, double, double) override {}
    PopupPoint cursorAnchor() const override { return {}; }
    PopupSize bounds() const override { return {}; }
    double cellHeight() const override { return 0; }
    void setKeyFilter(std::function<bool(const CompletionKey&)>) override {}

private:
    std::weak_ptr<SessionTab> m_tab;
    std::string m_ghost;
    bool m_visible = false;
};

class QtTimers final : public MainTimers {
    // A handle may be dropped from inside its own timer's work: the timer goes later.
    struct Timer final : Pending {
        QTimer* timer = new QTimer;
        ~Timer() override
        {
            timer->stop();
            timer->deleteLater();
        }
    };

public:
    std::unique_ptr<Pending> after(std::chrono::milliseconds delay, std::function<void()> work) override
    {
        auto pending = std::make_unique<Timer>();
        pending->timer->setSingleShot(true);
        QObject::connect(pending->timer, &QTimer::timeout, std::move(work));
        pending->timer->start(delay);
        return pending;
    }
};

} // namespace

std::unique_ptr<CompletionSurface> CompletionSurfaceQt::make(SessionTab& tab, CompletionPopupModel& model)
{
    if (auto* widgetView = dynamic_cast<TabTerminalView*>(&tab.view()); widgetView && widgetView->widget())
        return std::make_unique<WidgetSurface>(tab, widgetView->widget(), model);
    return std::make_unique<HeadlessSurface>(tab);
}

std::shared_ptr<MainTimers> CompletionSurfaceQt::timers()
{
    static const auto shared = std::make_shared<QtTimers>();
    return shared;
}

} // namespace ostrel::app
