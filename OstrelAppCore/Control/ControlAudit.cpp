#include "OstrelAppCore/Control/ControlAudit.h"

#include <string>

namespace ostrel::core {

namespace ControlAudit {

const std::vector<ControlTools::Parameter>& filters()
{
    static const std::vector<ControlTools::Parameter> rows = {
        {"client", "string", "Only entries about this client (its name or id from list_clients; \"this computer\" for local shells).", false},
        {"account", "string", "Only entries about this saved account or login.", false},
        {"source", "string", "Who did it: person, ai_tool (an AI tool over MCP) or assistant (Ostrel's own assistant).", false},
        {"tool", "string", "An AI tool's name, such as run_command, write_file, delete_path, open_session.", false},
        {"text", "string", "Search the command line, path, target and details.", false},
        {"text_mode", "string", "How text is read: words (every word, the default), phrase (the exact phrase) or regex.", false},
        {"event", "string", "An event (session.connect, mcp.run) or a family (session, files, mcp, credential, tunnel, hostkey, client, backup, assistant).", false},
        {"kind", "string", "An entry kind: session, credential, admin, files, ai ...", false},
        {"ai_only", "boolean", "Only what AI tools or the assistant did.", false},
        {"denied_or_failed_only", "boolean", "Only entries that were refused or failed.", false},
        {"result", "string", "allowed, denied, failed, exit_nonzero or elevated.", false},
        {"connection_type", "string", "ssh, telnet, raw, serial, local, local:zsh, local:bash, local:fish, local:sh, local:other or unknown (older entries).", false},
        {"device", "string", "The computer the entry was made on.", false},
        {"within", "string", "A recent period: last_15m, last_hour, last_24h, last_7d or last_30d.", false},
        {"date_from", "string", "First day, yyyy-MM-dd (local time).", false},
        {"date_to", "string", "Last day, yyyy-MM-dd (local time).", false},
        {"time_from", "string", "Time of day HH:mm (local). With time_to a range; if it is later than time_to the range runs over midnight.", false},
        {"time_to", "string", "Time of day HH:mm (local).", false},
        {"outside_times", "boolean", "With time_from and time_to: entries outside that range, for example outside working hours.", false},
        {"limit", "integer", "How many entries, up to " + std::to_string(cap) + ". Default " + std::to_string(defaultLimit) + ".", false},
    };
    return rows;
}

} // namespace ControlAudit

} // namespace ostrel::core
