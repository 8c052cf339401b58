#pragma once
// The connection launcher as the tabs use it: client tabs make their sessions through it and
// tell it when they connected. Main thread.

#include "Ostrel/Connections/Connections.h"
#include "Ostrel/Tabs/TabsRoot.h"

namespace ostrel::app {

class ConnectionsLauncher : public TabLauncher {
public:
    explicit ConnectionsLauncher(std::shared_ptr<Connections> connections) : m_connections(std::move(connections)) {}
    std::shared_ptr<sessions::TerminalSession> terminal(const data::ClientRow& client, int64_t columns,
                                                        int64_t rows) override
    {
        return m_connections->terminal(client, columns, rows);
    }
    void connected(const data::ClientRow& client) override { m_connections->connected(client); }

private:
    std::shared_ptr<Connections> m_connections;
};

} // namespace ostrel::app
