#include "OstrelPlatform/Sandbox.h"

#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/SandboxEntry.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace ostrel::platform::Sandbox {

namespace fs = std::filesystem;

namespace {

constexpr const char* NoShell = "so AI tools get no shell on this computer.";
constexpr int X11TcpBase = 6000;

// Whether `path` is `folder` or inside it, component by component.
bool within(const std::string& path, const std::string& folder)
{
    if (path == folder)
        return true;
    const std::string prefix = folder == "/" ? "/" : folder + "/";
    return path.starts_with(prefix);
}

std::optional<std::string> variable(const Surroundings& around, const char* name)
{
    const auto found = around.environment.find(name);
    if (found == around.environment.end() || found->second.empty())
        return std::nullopt;
    return found->second;
}

// D-Bus addresses escape bytes as %XX.
std::string unescaped(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        if (text[i] == '%' && i + 2 < text.size()
            && std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
            out.push_back(static_cast<char>(value));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The bus's unix paths, to hide; a refusal for a transport over the network.
std::vector<std::string> busPaths(const std::string& address)
{
    std::vector<std::string> paths;
    size_t start = 0;
    while (start <= address.size()) {
        const size_t end = std::min(address.find(';', start), address.size());
        const std::string entry = address.substr(start, end - start);
        start = end + 1;
        const size_t colon = entry.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string transport = entry.substr(0, colon);
        if (transport == "tcp" || transport == "nonce-tcp")
            throw Refused("Your session bus is reached over the network (DBUS_SESSION_BUS_ADDRESS names " + transport
                          + "), and a fence can't cut that road without cutting the network too, " + NoShell);
        if (transport != "unix")
            continue;
        size_t at = colon + 1;
        while (at <= entry.size()) {
            const size_t comma = std::min(entry.find(',', at), entry.size());
            const std::string pair = entry.substr(at, comma - at);
            at = comma + 1;
            if (pair.starts_with("path="))
                paths.push_back(unescaped(pair.substr(5)));
        }
    }
    return paths;
}

std::string resolvedPath(const std::string& path)
{
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(fs::path(path), error);
    std::string text = (error ? fs::path(path) : canonical).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

bool isFolder(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Every path-bound socket in /proc/net/unix whose file is a socket this account owns.
std::vector<std::string> ownSockets()
{
    std::ifstream table("/proc/net/unix");
    std::set<std::string> seen;
    std::vector<std::string> found;
    std::string line;
    std::getline(table, line);   // the header
    while (std::getline(table, line)) {
        // Num RefCount Protocol Flags Type St Inode Path: the path, when there is one, follows
        // the seventh field.
        size_t at = 0;
        for (int field = 0; field < 7 && at != std::string::npos; ++field) {
            at = line.find_first_not_of(' ', at);
            at = at == std::string::npos ? at : line.find(' ', at);
        }
        if (at == std::string::npos || at + 1 >= line.size())
            continue;
        const std::string path = line.substr(at + 1);
        if (path.empty() || path.front() != '/' || !seen.insert(path).second)
            continue;
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid())
            found.push_back(resolvedPath(path));
    }
    return found;
}

// Whether something accepts a TCP connection on the loopback address at `port`.
bool answersOnLoopback(int port)
{
    const auto tryFamily = [port](int family) {
        const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        int result;
        if (family == AF_INET) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(static_cast<uint16_t>(port));
            address.sin6_addr = in6addr_loopback;
            result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }
        bool answered = result == 0;
        if (result != 0 && errno == EINPROGRESS) {
            pollfd wait{fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            answered = ::poll(&wait, 1, 200) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        ::close(fd);
        return answered;
    };
    return tryFamily(AF_INET) || tryFamily(AF_INET6);
}

std::map<std::string, std::string> processEnvironment()
{
    std::map<std::string, std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const size_t equals = text.find('=');
        if (equals != std::string_view::npos && equals > 0)
            out.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return out;
}

// Input devices the person's account can read (a key logger) or write (typing as them).
std::vector<std::string> inputDevices(std::vector<std::string>& folders)
{
    std::vector<std::string> devices;
    if (::access("/dev/uinput", W_OK) == 0)
        devices.emplace_back("/dev/uinput");
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/dev/input", error)) {
        if (::access(entry.path().c_str(), R_OK) == 0 || ::access(entry.path().c_str(), W_OK) == 0) {
            folders.emplace_back("/dev/input");
            break;
        }
    }
    return devices;
}

} // namespace

const std::vector<std::string>& clearedVariables()
{
    static const std::vector<std::string> names = {
        "DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS",
        "DBUS_STARTER_BUS_TYPE", "SESSION_MANAGER", "SSH_AUTH_SOCK", "SSH_AGENT_PID", "GPG_AGENT_INFO",
        "GNOME_KEYRING_CONTROL", "GNOME_KEYRING_PID", "TMUX", "TMUX_PANE", "STY", "PULSE_SERVER",
        "AT_SPI_BUS_ADDRESS", "OSTREL_CONTROL_SOCKET", "OSTREL_GIT_CREDENTIAL_SOCKET", "XDG_ACTIVATION_TOKEN",
        "DESKTOP_STARTUP_ID"};
    return names;
}

std::optional<Display> parseDisplay(const std::string& text)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    std::string host = text.substr(0, colon);
    const std::string rest = text.substr(colon + 1);
    int number = -1;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (error != std::errc() || number < 0 || (end != rest.data() + rest.size() && *end != '.'))
        return std::nullopt;
    Display display;
    if (host.starts_with('/'))
        display.socket = host;
    else if (host.empty() || host == "unix")
        display.number = number;
    else
        display.host = host.ends_with(':') ? host.substr(0, host.size() - 1) : host;   // "host::0" is DECnet
    return display;
}

namespace {

// The tags of the encoded plan's entries, each followed by its fields.
constexpr char EmptiedTag = 'e';    // mode (octal), path
constexpr char NulledTag = 'n';     // path
constexpr char OpeningTag = 'o';    // "r" or "w", path
constexpr char VariableTag = 'v';   // name
constexpr char TerminalsTag = 't';  // path

void addField(std::string& out, std::string_view field)
{
    out.append(field);
    out.push_back('\0');
}

} // namespace

std::string encode(const Plan& plan)
{
    std::string out;
    for (const auto& folder : plan.emptied) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", unsigned(folder.mode & 07777));
        addField(out, std::string_view(&EmptiedTag, 1));
        addField(out, mode);
        addField(out, folder.path);
    }
    for (const auto& file : plan.nulled) {
        addField(out, std::string_view(&NulledTag, 1));
        addField(out, file);
    }
    for (const auto& opening : plan.openings) {
        addField(out, std::string_view(&OpeningTag, 1));
        addField(out, opening.readOnly ? "r" : "w");
        addField(out, opening.path);
    }
    for (const auto& name : plan.clearedVariables) {
        addField(out, std::string_view(&VariableTag, 1));
        addField(out, name);
    }
    if (!plan.terminals.empty()) {
        addField(out, std::string_view(&TerminalsTag, 1));
        addField(out, plan.terminals);
    }
    return out;
}

std::optional<Plan> decode(std::string_view text)
{
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        const size_t end = text.find('\0');
        if (end == std::string_view::npos)
            return std::nullopt;   // a field cut short
        fields.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    const auto isPath = [](std::string_view field) { return field.starts_with('/'); };
    Plan plan;
    for (size_t at = 0; at < fields.size();) {
        const std::string_view tag = fields[at++];
        const size_t left = fields.size() - at;
        if (tag.size() != 1)
            return std::nullopt;
        if (tag[0] == EmptiedTag && left >= 2 && isPath(fields[at + 1])) {
            unsigned mode = 0;
            const char* const last = fields[at].data() + fields[at].size();
            const auto [end, error] = std::from_chars(fields[at].data(), last, mode, 8);
            if (error != std::errc() || end != last || mode > 07777)
                return std::nullopt;
            plan.emptied.push_back({std::string(fields[at + 1]), mode_t(mode)});
            at += 2;
        } else if (tag[0] == NulledTag && left >= 1 && isPath(fields[at])) {
            plan.nulled.emplace_back(fields[at++]);
        } else if (tag[0] == OpeningTag && left >= 2 && (fields[at] == "r" || fields[at] == "w")
                   && isPath(fields[at + 1])) {
            plan.openings.push_back({std::string(fields[at + 1]), fields[at] == "r"});
            at += 2;
        } else if (tag[0] == VariableTag && left >= 1 && !fields[at].empty()) {
            plan.clearedVariables.emplace_back(fields[at++]);
        } else if (tag[0] == TerminalsTag && left >= 1 && isPath(fields[at]) && plan.terminals.empty()) {
            plan.terminals = fields[at++];
        } else {
            return std::nullopt;
        }
    }
    return plan;
}

Plan plan(const Surroundings& around, const std::vector<Opening>& openings)
{
    Plan out;
    out.clearedVariables = clearedVariables();
    out.terminals = around.terminals;
    std::vector<EmptyFolder> folders;
    for (const auto& path : around.runtimeFolders)
        folders.push_back({path, 0700});
    for (const auto& path : around.ownFolders)
        folders.push_back({path, 0700});
    for (const auto& path : around.otherFolders)
        folders.push_back({path, path.starts_with("/tmp/.") || path == "/dev/shm" ? mode_t(01777) : mode_t(0700)});
    std::vector<std::string> files = around.sockets;
    files.insert(files.end(), around.devices.begin(), around.devices.end());

    if (const auto shown = variable(around, "DISPLAY")) {
        const auto display = parseDisplay(*shown);
        if (display && display->host)
            throw Refused("Your display is reached over the network (DISPLAY=" + *shown
                          + "), and a fence can't cut that road without cutting the network too, " + NoShell);
        if (display && display->socket)
            files.push_back(resolvedPath(*display->socket));
        if (display && display->number
            && std::find(around.tcpDisplays.begin(), around.tcpDisplays.end(), *display->number) != around.tcpDisplays.end())
            throw Refused("Your display " + *shown + " also answers on the network (port "
                          + std::to_string(X11TcpBase + *display->number)
                          + "), and a fence can't cut that road without cutting the network too, " + NoShell);
    }
    if (const auto wayland = variable(around, "WAYLAND_DISPLAY"); wayland && wayland->starts_with('/'))
        files.push_back(resolvedPath(*wayland));
    if (const auto bus = variable(around, "DBUS_SESSION_BUS_ADDRESS"))
        for (const auto& path : busPaths(*bus))
            files.push_back(resolvedPath(path));
    if (const auto agent = variable(around, "SSH_AUTH_SOCK"); agent && agent->starts_with('/'))
        files.push_back(resolvedPath(*agent));

    // Outer folders first, so that one inside another is dropped: it is hidden already.
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.path.size() < b.path.size(); });
    for (const auto& folder : folders) {
        if (folder.path.empty() || folder.path.front() != '/')
            continue;
        const bool covered = std::any_of(out.emptied.begin(), out.emptied.end(),
                                         [&](const EmptyFolder& kept) { return within(folder.path, kept.path); });
        if (!covered)
            out.emptied.push_back(folder);
    }
    const auto hiddenFolder = [&](const std::string& path) {
        return std::any_of(out.emptied.begin(), out.emptied.end(), [&](const EmptyFolder& f) { return within(path, f.path); });
    };
    for (const auto& opening : openings)
        if (hiddenFolder(opening.path) && std::find(out.openings.begin(), out.openings.end(), opening) == out.openings.end())
            out.openings.push_back(opening);
    std::set<std::string> seen;
    for (const auto& file : files) {
        const bool opened = std::any_of(openings.begin(), openings.end(), [&](const Opening& o) { return within(file, o.path); });
        if (file.empty() || file.front() != '/' || opened || hiddenFolder(file) || !seen.insert(file).second)
            continue;
        out.nulled.push_back(file);
    }
    return out;
}

Surroundings surroundings()
{
    Surroundings around;
    around.environment = processEnvironment();
    for (const auto& folder : Paths::ownFolders())
        around.ownFolders.push_back(resolvedPath(folder.string()));
    if (const auto runtime = around.environment.find("XDG_RUNTIME_DIR");
        runtime != around.environment.end() && runtime->second.starts_with('/') && isFolder(runtime->second))
        around.runtimeFolders.push_back(resolvedPath(runtime->second));
    if (const std::string system = "/run/user/" + std::to_string(::geteuid()); isFolder(system))
        around.runtimeFolders.push_back(resolvedPath(system));
    for (const char* folder : {"/tmp/.X11-unix", "/tmp/.ICE-unix", "/dev/shm"})
        if (isFolder(folder))
            around.otherFolders.emplace_back(folder);
    const auto dataSet = around.environment.find("XDG_DATA_HOME");
    const fs::path dataHome = dataSet != around.environment.end() && dataSet->second.starts_with('/')
        ? fs::path(dataSet->second)
        : Paths::home() / ".local/share";
    for (const char* keyring : {"keyrings", "kwalletd"})
        if (isFolder((dataHome / keyring).string()))
            around.otherFolders.push_back(resolvedPath((dataHome / keyring).string()));
    around.devices = inputDevices(around.otherFolders);
    if (isFolder("/dev/pts"))
        around.terminals = "/dev/pts";
    around.sockets = ownSockets();
    if (const auto shown = around.environment.find("DISPLAY"); shown != around.environment.end())
        if (const auto display = parseDisplay(shown->second); display && display->number && *display->number < 64000
            && answersOnLoopback(X11TcpBase + *display->number))
            around.tcpDisplays.push_back(*display->number);
    return around;
}

std::optional<std::string> whyNot()
{
    if (auto kernel = SandboxEntry::kernelRefusal())
        return kernel;
    try {
        plan(surroundings(), {});
    } catch (const Refused& refused) {
        return std::string(refused.what());
    }
    return std::nullopt;
}

} // namespace ostrel::platform::Sandbox
