#pragma once
// The window side the in-app assistant's tools reach: the workspace, the active tab, whether a
// saved client is open, remote files over an open connection, and the person's answer to a
// question. The assistant window's host implements it. Every member is used on the main thread
// except openFiles, which blocks and is called from a worker (it makes its own hop to find the
// connection).

#include "OstrelAppCore/Files/RemoteFs.h"
#include "OstrelAppCore/Terminal/PromptTracker.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelData/ClientRows.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::core {

enum class HostAnswer : uint8_t { No, Yes, RefuseRest };

class AssistantTab {
public:
    virtual ~AssistantTab() = default;
    // The saved client the tab's session shows; none for a local shell tab.
    virtual std::optional<data::ClientRow> client() const = 0;
    virtual std::string name() const = 0;
    virtual bool isConnected() const = 0;
    // The last `lines` lines of the screen as plain text.
    virtual std::string recentText(int64_t lines) const = 0;
    // Whether text put on the tab's command line would land on an empty shell prompt.
    virtual PromptState promptState() const = 0;
};

class AssistantHost {
public:
    virtual ~AssistantHost() = default;
    virtual Workspace& workspace() = 0;
    virtual std::shared_ptr<AssistantTab> activeTab() = 0;
    // A tab with a session to that saved client is open.
    virtual bool isOpen(const data::ClientRow& client) = 0;
    // A file system over that client's open connection; the caller closes it. Blocks.
    virtual std::shared_ptr<RemoteFs> openFiles(const data::ClientRow& client, const CancelToken& cancel) = 0;
    // A modal question with a confirming button labelled `yes`, Cancel, and "Refuse the rest",
    // which declines this question and every later one of the same answer.
    virtual HostAnswer ask(const std::string& title, const std::string& message, const std::string& yes) = 0;
};

} // namespace ostrel::core
