#pragma once
// Where the application's two sides of a PC-to-PC vault copy are made: the sending model over
// the open vault (the settings page's dialog makes one per opening) and the receiving model of
// the sign-in window, with this computer's display name.

#include "OstrelAppCore/VaultCopy/TransferDestinationModel.h"
#include "OstrelAppCore/VaultCopy/TransferOriginModel.h"

#include <memory>
#include <string>

namespace ostrel::core {

class AppSession;
class Workspace;

namespace DeviceName {
    // The demo's made-up name, else the pretty host name of /etc/machine-info, else the host name.
    std::string current();
    // PRETTY_HOSTNAME of a machine-info file's text, unquoted; empty when it has none.
    std::string prettyName(std::string_view machineInfo);
} // namespace DeviceName

namespace VaultCopy {
    // The sending model of the open vault, or null with nobody signed in or no vault open. The
    // vault is held weakly (nothing once it is closed), audit records go to the workspace's
    // transferAudit (held weakly), and a demo listens on loopback only and sends no beacons.
    std::shared_ptr<TransferOriginModel> originModel(AppSession& session, const std::shared_ptr<Workspace>& workspace,
                                                     bool demo);
    // The receiving model of the signed-in user, with a discovery of its own (unstarted), or
    // null with nobody signed in.
    std::shared_ptr<TransferDestinationModel> destinationModel(AppSession& session,
                                                               TransferDestinationModel::Received onReceived,
                                                               pairing::TransferOptions options = {});
} // namespace VaultCopy

} // namespace ostrel::core
