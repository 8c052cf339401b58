#include "OstrelAppCore/VaultCopy/VaultCopy.h"

#include "OstrelAppCore/Demo/DemoIdentity.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelPairing/Wire.h"
#include "OstrelPlatform/Text.h"

#include <fstream>
#include <sstream>

namespace ostrel::core {

namespace DeviceName {

std::string prettyName(std::string_view machineInfo)
{
    std::istringstream lines{std::string(machineInfo)};
    std::string line, name;
    while (std::getline(lines, line)) {
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (line.rfind(key, 0) != 0)
            continue;
        name = platform::Text::trimWhitespace(line.substr(key.size()));
        if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
            name = name.substr(1, name.size() - 2);
    }
    return name;
}

std::string current()
{
    if (const auto demo = DemoIdentity::deviceName())
        return *demo;
    std::ifstream file("/etc/machine-info");
    std::stringstream text;
    text << file.rdbuf();
    if (std::string pretty = prettyName(text.str()); !pretty.empty())
        return pretty;
    return Workspace::thisComputerName();
}

} // namespace DeviceName

namespace VaultCopy {

namespace {

std::optional<std::string> accountOf(AppSession& session)
{
    try {
        return session.userId().description();   // lower-case already
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

std::shared_ptr<TransferOriginModel> originModel(AppSession& session, const std::shared_ptr<Workspace>& workspace,
                                                 bool demo)
{
    const auto account = accountOf(session);
    if (!account || !workspace || !session.vault())
        return nullptr;
    pairing::TransferOptions options;
    if (demo) {
        options.allowLoopback = true;
        options.announce = false;
    }
    // The store is taken here, on the main thread, and only held weakly: the origin's thread
    // never reads the session's fields.
    return std::make_shared<TransferOriginModel>(
        TransferOriginModel::holdingWeakly(session.vault()), *account, DeviceName::current(), options,
        [weak = std::weak_ptr(workspace)](const pairing::TransferAudit& record) {
            if (const auto open = weak.lock())
                open->transferAudit(record);
        });
}

std::shared_ptr<TransferDestinationModel> destinationModel(AppSession& session,
                                                           TransferDestinationModel::Received onReceived,
                                                           pairing::TransferOptions options)
{
    const auto account = accountOf(session);
    if (!account)
        return nullptr;
    auto discovery = pairing::PcDiscovery::make(std::make_shared<pairing::SystemMonotonicClock>(), false,
                                                pairing::Wire::beaconPort, *pairing::IPAddr::parse("0.0.0.0"));
    return std::make_shared<TransferDestinationModel>(*account, DeviceName::current(), std::move(options),
                                                      std::move(discovery), nullptr, std::move(onReceived));
}

} // namespace VaultCopy

} // namespace ostrel::core
