#include "OstrelAppCore/Control/ControlTools.h"

#include "OstrelAppCore/Control/ControlAudit.h"
#include "OstrelAppCore/Control/ControlBridge.h"
#include "OstrelAppCore/Control/ControlError.h"
#include "OstrelAI/Mcp/McpServer.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <cmath>

namespace ostrel::core {

namespace ControlTools {

const std::string_view instructions =
    "Ostrel is the person's terminal and login manager on this computer. These tools use the hosts and logins they saved in it: open a session to a saved host (or a shell on this computer with a saved account's login), run commands, read and write files, open tunnels. Ostrel signs in for you; you never see a password, key or token, and must not try to print one. The person is asked to allow each host or account the first time you use it, and can watch every session in a Ostrel tab. Close sessions you opened when you are done (close_session), and disconnect_client for hosts you used for files or tunnels. Managing users, roles and licences is not available here.";

namespace {

// A tool of the catalogue as the MCP mode serves it: every call goes to the running
// application over the control socket, on a connection of its own.
class ForwardingTool : public ai::AiTool {
public:
    ForwardingTool(const Spec& spec, std::optional<std::string> path) : m_spec(spec), m_path(std::move(path)) {}

    std::string name() const override { return m_spec.name; }
    std::string description() const override { return m_spec.about; }
    ai::JSONObject parameters() const override { return schema(m_spec.args); }
    std::string label() const override { return m_spec.label; }
    bool readOnly() const override { return m_spec.readOnly; }

    std::string invoke(const ai::JSONObject& args, const platform::CancelToken& cancel) override
    {
        ai::JSONObject forwarded = args;
        // The name the AI tool gave itself overrides any "_client" it sends of its own.
        if (const auto client = ai::McpStdioServer::clientName())
            forwarded.set(ControlBridge::clientKey, ai::JSON(*client));
        const auto reply = ControlBridge::ask(m_spec.name, forwarded, ControlBridge::answerTimeout, m_path, cancel);
        if (!reply)
            throw ControlError(std::string(ControlBridge::notRunning));
        if (!reply->ok)
            throw ControlError(reply->text);
        return reply->text;
    }

private:
    const Spec& m_spec;
    std::optional<std::string> m_path;
};

} // namespace

ai::JSONObject schema(const std::vector<Parameter>& parameters)
{
    ai::JSONObject properties;
    ai::JSON::Array required;
    for (const auto& parameter : parameters) {
        ai::JSONObject property{{"type", parameter.type}, {"description", parameter.about}};
        if (parameter.minimum)
            property.set("minimum", ai::JSON(*parameter.minimum));
        if (parameter.maximum)
            property.set("maximum", ai::JSON(*parameter.maximum));
        if (!parameter.allowed.empty()) {
            ai::JSON::Array values;
            for (const auto& value : parameter.allowed)
                values.push_back(ai::JSON(value));
            property.set("enum", ai::JSON(std::move(values)));
        }
        properties.set(parameter.name, ai::JSON(std::move(property)));
        if (parameter.required)
            required.push_back(ai::JSON(parameter.name));
    }
    return ai::JSONObject{{"type", "object"}, {"properties", ai::JSON(std::move(properties))}, {"required", ai::JSON(std::move(required))}};
}

const std::vector<Spec>& specs()
{
    static const std::vector<Spec> table = {
        {"list_clients", "Listed saved clients", true,
         "Lists the hosts saved in Ostrel (id, name, protocol, address, folder, whether a login is saved). Secrets are never included.",
         {{"query", "string", "Only clients whose name, host or folder contains this text.", false}}},
        {"list_accounts", "Listed saved accounts", true,
         "Lists the saved accounts and logins (GitHub and other git hosts, cloud services): id, label, service, user, and the names of the environment variables a session with that login gets. Values are never included.",
         {}},
        {"open_session", "Opened a session", false,
         "Opens a terminal session as a visible tab in Ostrel and returns its session id. Give exactly one of: client (a saved host; Ostrel signs in), account (a shell on this computer with that account's login in its environment, for example GH_TOKEN for the gh command), or local=true (a plain shell on this computer). The person may be asked to allow it and to answer sign-in prompts, so this can take a while.",
         {{"client", "string", "A saved client's id or exact name.", false}, {"account", "string", "A saved account's id or exact label.", false}, {"local", "boolean", "True for a plain shell on this computer.", false}}},
        {"list_sessions", "Listed sessions", true,
         "Lists the sessions you opened that are still there, with their state.",
         {}},
        {"run_command", "Ran a command", false,
         "Types a shell command into a session you opened, waits for it to finish and returns its output and exit code. Works where a POSIX shell (bash, zsh, sh) is at the prompt; for network gear, serial lines, full-screen or interactive programs use send_input and read_screen instead. If the time runs out the command keeps running: read_screen shows it, send_input with \\u0003 stops it.",
         {{"session", "string", "The session id open_session returned.", true}, {"command", "string", "The command line. One line; do not end it with & (use nohup … >/dev/null 2>&1 & inside a subshell if you must).", true}, {"timeout_seconds", "integer", "How long to wait, 1 to 600. Default 60.", false, 1, 600}, {"elevated", "boolean", "Run the command as root with sudo -n. Works only on a saved SSH client whose sudo setting the person turned on (list_clients shows elevation), in a bash, zsh or sh session, for commands sudo runs there without a password (a NOPASSWD rule in sudoers): Ostrel never gives sudo a password for you. Send such a command as plain words, without pipes, quotes or redirections, so a rule for exactly that command applies. Default false.", false}}},
        {"send_input", "Typed into a session", false,
         "Types text into a session exactly as given, for prompts and interactive programs. Control keys are their characters (\\u0003 is Control-C, \\u001b is Escape).",
         {{"session", "string", "The session id open_session returned.", true}, {"text", "string", "What to type.", true}, {"press_enter", "boolean", "Press Return after the text. Default false.", false}}},
        {"read_screen", "Read a session's screen", true,
         "Returns the last lines shown in a session you opened.",
         {{"session", "string", "The session id open_session returned.", true}, {"lines", "integer", "How many lines, 1 to 400. Default 60.", false, 1, 400}}},
        {"close_session", "Closed a session", false,
         "Ends a session you opened and closes its tab. For an account session this is the sign-out: its login existed only in that shell.",
         {{"session", "string", "The session id open_session returned.", true}}},
        {"disconnect_client", "Disconnected a client", false,
         "Closes the background connection, file access and tunnels you opened for a saved client. Sessions in tabs are closed with close_session.",
         {{"client", "string", "A saved client's id or exact name, from list_clients.", true}}},
        {"list_files", "Listed files", true,
         "Lists a folder on a saved SSH host.",
         {{"client", "string", "A saved client's id or exact name, from list_clients.", true}, {"path", "string", "The folder. Default: the home folder.", false}}},
        {"read_file", "Read a file", true,
         "Returns a text file from a saved SSH host (up to 2 MB; long files are cut, use download_file for the whole thing).",
         {{"client", "string", "A saved client's id or exact name, from list_clients.", true}, {"path", "string", "The file's full path.", true}}},
        {"write_file", "Wrote a file", false,
         "Writes a text file on a saved SSH host, replacing what is there.",
         {{"client", "string", "A saved client's id or exact name, from list_clients.", true}, {"path", "string", "The file's full path.", true}, {"content", "string", "The whole new text.", true}}},
        {"download_file", "Downloaded a file", false,
         "Copies a file from a saved SSH host to this computer.",
         {{"client", "string", "A saved client's id or exact name, from list_clients.", true}, {"remote_path", "string", "The file on the host.", true}, {"local_path", "string", "Where to put it on this computer (full path).", true}}},
        {"upload_file", "Uploaded a file", false,
         "Copies a file from this computer to a saved SSH host.",
         {{"client", "string", "A saved client's id or exact name, from list_clients.", true}, {"local_path", "string", "The file on this computer (full path).", true}, {"remote_path", "string", "Where to put it on the host.", true}}},
        {"make_directory", "Made a folder", false,
         "Makes a folder on a saved SSH host.",
         {{"client", "string", "A saved client's id or exact name, from list_clients.", true}, {"path", "string", "The new folder's full path.", true}}},
        {"rename_path", "Renamed a file", false,
         "Renames or moves a file or folder on a saved SSH host.",
         {{"client", "string", "A saved client's id or exact name, from list_clients.", true}, {"from", "string", "The current full path.", true}, {"to", "string", "The new full path.", true}}},
        {"delete_path", "Deleted a file", false,
         "Deletes a file or folder (with everything in it) on a saved SSH host. The person is asked every time.",
         {{"client", "string", "A saved client's id or exact name, from list_clients.", true}, {"path", "string", "The full path.", true}}},
        {"open_tunnel", "Opened a tunnel", false,
         "Starts a port forward through a saved SSH host and returns its tunnel id. local: a port on this computer reaches target from the host. remote: a port on the host reaches target from this computer. dynamic: a SOCKS proxy on this computer.",
         {{"client", "string", "A saved client's id or exact name, from list_clients.", true}, {"kind", "string", "local, remote or dynamic. Default local.", false, {}, {}, {"local", "remote", "dynamic"}}, {"listen_port", "integer", "The port to listen on, 1 to 65535.", true, 1, 65535}, {"target", "string", "host:port to reach. Not used for dynamic.", false}}},
        {"list_tunnels", "Listed tunnels", true,
         "Lists the tunnels you opened.",
         {}},
        {"close_tunnel", "Closed a tunnel", false,
         "Stops a tunnel you opened.",
         {{"tunnel", "string", "The tunnel id open_tunnel returned.", true}}},
        {"list_snippets", "Listed snippets", true,
         "Lists the saved command snippets (id, name, description, body).",
         {}},
        {"save_snippet", "Saved a snippet", false,
         "Adds a command snippet, or changes one when id is given.",
         {{"id", "string", "The snippet to change. Leave out to add one.", false}, {"name", "string", "Its name.", true}, {"body", "string", "The command text.", true}, {"description", "string", "What it is for.", false}}},
        {"search_history", "Searched command history", true,
         "Searches the commands the person ran in Ostrel, newest first.",
         {{"query", "string", "Text the command contains. Leave out for the latest commands.", false}, {"limit", "integer", "How many, 1 to 200. Default 50.", false, 1, 200}}},
        {"save_client", "Saved a client", false,
         "Adds a saved client, or changes one when id is given. It cannot set or read a password or key: the person adds the login in Ostrel.",
         {{"id", "string", "The client to change. Leave out to add one.", false}, {"name", "string", "Its name.", true}, {"protocol", "string", "ssh, telnet, raw, serial or local. Default ssh. Cannot be changed later.", false, {}, {}, {"ssh", "telnet", "raw", "serial", "local"}}, {"host", "string", "The address.", false}, {"port", "integer", "The port, 1 to 65535. Leave out for the protocol's usual one.", false, 1, 65535}, {"username", "string", "The user to sign in as.", false}, {"folder", "string", "A folder name; it is made when it doesn't exist.", false}}},
        {"delete_client", "Deleted a client", false,
         "Removes a saved client and its saved login from the vault. The person is asked every time; it cannot be undone.",
         {{"client", "string", "A saved client's id or exact name, from list_clients.", true}}},
        {"search_audit", "Searched the audit log", true,
         "Searches Ostrel's audit log (connections, commands AI tools ran, file changes, credential use), newest first, up to 200 entries. All filters are optional and combine: who did it, which client or account, which tool, text in the command or path, event kind, time of day, a recent period or dates, connection type, result. The person is asked once to allow it. Text typed into sessions is never logged, only its length.",
         ControlAudit::filters(), true},
    };
    return table;
}

namespace {

// What a parameter accepts, as the end of "<name> must be …".
std::string accepted(const Parameter& parameter)
{
    if (parameter.type == "boolean")
        return "true or false";
    if (parameter.type == "integer") {
        if (parameter.minimum && parameter.maximum)
            return "a whole number from " + std::to_string(*parameter.minimum) + " to " + std::to_string(*parameter.maximum);
        if (parameter.minimum)
            return "a whole number of at least " + std::to_string(*parameter.minimum);
        return "a whole number";
    }
    if (!parameter.allowed.empty()) {
        std::string list;
        for (const auto& value : parameter.allowed)
            list += (list.empty() ? "" : ", ") + value;
        return "one of " + list;
    }
    return "text";
}

bool fits(const Parameter& parameter, const ai::JSON& value)
{
    if (parameter.type == "boolean")
        return value.kind() == ai::JSON::Kind::Bool;
    if (parameter.type == "integer") {
        const auto number = value.intCase();
        return number && (!parameter.minimum || *number >= *parameter.minimum)
            && (!parameter.maximum || *number <= *parameter.maximum);
    }
    if (!value.isString())
        return false;
    return parameter.allowed.empty()
        || std::find(parameter.allowed.begin(), parameter.allowed.end(), *value.stringPointer()) != parameter.allowed.end();
}

// A tool that reads its own arguments still takes each as the type its schema gives; its
// whole numbers may also come as decimal digits in text, blanks around, as its reading allows.
bool fitsType(const Parameter& parameter, const ai::JSON& value)
{
    if (parameter.type == "boolean")
        return value.kind() == ai::JSON::Kind::Bool;
    if (parameter.type == "integer") {
        if (value.intCase())
            return true;
        if (const auto real = value.doubleCase())
            return std::isfinite(*real);
        const std::string* text = value.stringPointer();
        if (!text)
            return false;
        const std::string digits = platform::Text::trimWhitespace(*text);
        const std::string_view bare = std::string_view(digits).starts_with('+') ? std::string_view(digits).substr(1) : std::string_view(digits);
        return !bare.empty() && std::all_of(bare.begin(), bare.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    return value.isString();
}

std::string typeAccepted(const Parameter& parameter)
{
    if (parameter.type == "boolean")
        return "true or false";
    if (parameter.type == "integer")
        return "a whole number";
    return "text";
}

} // namespace

std::optional<std::string> invalid(const Spec& spec, const ai::JSONObject& args)
{
    return invalid(spec.args, spec.readsOwnArguments, args);
}

std::optional<std::string> invalid(const std::vector<Parameter>& parameters, bool readsOwnArguments,
                                   const ai::JSONObject& args)
{
    // JSON can write a number no reading can use: 1e400 arrives as infinity.
    for (const auto& member : args.members())
        if (const auto real = member.value.doubleCase(); real && !std::isfinite(*real))
            return member.key + " must be a finite number.";
    for (const auto& parameter : parameters) {
        const ai::JSON* value = args.find(parameter.name);
        if (!value || value->isNull()) {
            if (parameter.required)
                return parameter.name + " is missing: it must be " + accepted(parameter) + ".";
            continue;
        }
        if (readsOwnArguments) {
            if (!fitsType(parameter, *value))
                return parameter.name + " must be " + typeAccepted(parameter) + ".";
        } else if (!fits(parameter, *value)) {
            return parameter.name + " must be " + accepted(parameter) + ".";
        }
    }
    return std::nullopt;
}

const Spec* find(std::string_view name)
{
    for (const auto& spec : specs())
        if (spec.name == name)
            return &spec;
    return nullptr;
}

bool writesOwnEntry(std::string_view tool)
{
    // The listings read only what the person sees in Ostrel's own lists and write nothing.
    static constexpr std::string_view Own[] = {
        "list_clients", "list_accounts", "list_sessions", "list_tunnels", "list_snippets", "open_session",
        "run_command",  "send_input",    "read_file",     "write_file",   "download_file", "upload_file",
        "make_directory", "rename_path", "delete_path",   "open_tunnel",  "save_snippet",  "save_client",
        "search_audit",
    };
    return std::find(std::begin(Own), std::end(Own), tool) != std::end(Own);
}

std::string_view activity(std::string_view tool)
{
    static constexpr std::pair<std::string_view, std::string_view> Activities[] = {
        {"open_session", "open sessions"},          {"read_screen", "read terminal output"},
        {"close_session", "close sessions"},        {"disconnect_client", "disconnect saved clients"},
        {"list_files", "read files on saved hosts"}, {"read_file", "read files on saved hosts"},
        {"download_file", "copy files from saved hosts"}, {"upload_file", "copy files to saved hosts"},
        {"write_file", "change files on saved hosts"}, {"make_directory", "change files on saved hosts"},
        {"rename_path", "change files on saved hosts"}, {"delete_path", "delete files on saved hosts"},
        {"open_tunnel", "open tunnels"},            {"close_tunnel", "close tunnels"},
        {"save_snippet", "change saved snippets"},  {"search_history", "read your command history"},
        {"save_client", "change saved clients"},    {"delete_client", "delete saved clients"},
        {"search_audit", "search the audit log"},
    };
    for (const auto& [name, text] : Activities)
        if (name == tool)
            return text;
    return "run commands";
}

std::vector<std::string> names()
{
    std::vector<std::string> out;
    for (const auto& spec : specs())
        out.push_back(spec.name);
    return out;
}

ai::AiToolList all(const std::optional<std::string>& path)
{
    ai::AiToolList tools;
    for (const auto& spec : specs())
        tools.push_back(std::make_shared<ForwardingTool>(spec, path));
    return tools;
}

} // namespace ControlTools

} // namespace ostrel::core
