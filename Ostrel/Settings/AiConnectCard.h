#pragma once
// The block of the AI tools card that lists the AI tools found on this computer with whether
// their MCP configuration points at this Ostrel, connects, repairs or removes that entry with
// one click, and switches Claude Code's always-use mode. A view over the connect center, which
// does the file work and keeps the texts; draws nothing while no center is registered. When
// the center's work for an action has ended the card draws its rows again. Main thread.

#include <QWidget>

#include <cstdint>
#include <memory>

namespace ostrel::app {

class AppState;
class ConnectCenter;

class AiConnectCard : public QWidget {
public:
    explicit AiConnectCard(AppState& app, QWidget* parent = nullptr);
    ~AiConnectCard() override;

private:
    std::weak_ptr<ConnectCenter> m_center;
    QWidget* m_rows = nullptr;
    uint64_t m_observer = 0;
};

} // namespace ostrel::app
