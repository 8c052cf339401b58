#include "OstrelAppCore/Team/TeamKeyNotice.h"

namespace ostrel::core {

namespace {

std::string listed(const std::vector<std::string>& fingerprints)
{
    if (fingerprints.empty())
        return "none";
    std::string out;
    for (size_t i = 0; i < fingerprints.size() && i < TeamKeyNotice::mostNamed; ++i)
        out += (i ? ", " : "") + TeamKeyNotice::fingerprintText(fingerprints[i]);
    if (fingerprints.size() > TeamKeyNotice::mostNamed)
        out += ", and " + std::to_string(fingerprints.size() - TeamKeyNotice::mostNamed) + " more";
    return out;
}

} // namespace

std::string TeamKeyNotice::fingerprintText(std::string_view fingerprint)
{
    std::string out;
    for (size_t i = 0; i < fingerprint.size(); i += 4)
        out += (i ? " " : "") + std::string(fingerprint.substr(i, 4));
    return out;
}

KeyNotice TeamKeyNotice::notice(std::string_view orgName, const PinRecord& pins, const std::vector<KeyChange>& changes)
{
    const std::string org(orgName);
    std::vector<std::string> added, dropped, before;
    const KeyChange* audit = nullptr;
    for (const KeyChange& change : changes) {
        switch (change.kind) {
        case KeyChange::Kind::AdminKeyAdded:
            added.push_back(change.newFingerprint);
            break;
        case KeyChange::Kind::AdminKeyDropped:
            dropped.push_back(change.oldFingerprint);
            break;
        case KeyChange::Kind::AuditKeyChanged:
            audit = &change;
            break;
        }
    }
    for (const PinnedKey& key : pins.keys)
        if (!key.droppedAt)
            before.push_back(key.fingerprint);

    std::vector<std::string> parts;
    if (audit)
        parts.push_back("Your organisation's audit key changed; if no administrator told you, tell them.\n"
                        "Organisation: " + org + "\nOld key: " + listed(audit->oldFingerprint.empty()
                                                                              ? std::vector<std::string>()
                                                                              : std::vector{audit->oldFingerprint})
                        + "\nNew key: " + listed({audit->newFingerprint})
                        + "\nOnce you close this message, what Ostrel records for " + org
                        + " is sealed for the new key. What it recorded before stays sealed for the old one.");
    if (!added.empty())
        parts.push_back(std::string(added.size() == 1 ? "Your organisation has a new administrator key"
                                                      : "Your organisation has new administrator keys")
                        + "; if no administrator told you, tell them.\nOrganisation: " + org
                        + "\nKeys it had: " + listed(before) + "\nNew: " + listed(added)
                        + "\nOnce you close this message, a command to remove " + org
                        + "'s data from this computer signed with " + (added.size() == 1 ? "it" : "one of them")
                        + " is carried out if it is issued after that.");
    if (!dropped.empty())
        parts.push_back(std::string(dropped.size() == 1 ? "An administrator key of your organisation was removed"
                                                        : "Administrator keys of your organisation were removed")
                        + "; if no administrator told you, tell them.\nOrganisation: " + org
                        + "\nRemoved: " + listed(dropped)
                        + "\nA command signed with a removed key counts only if it was issued before the key was removed.");
    std::string message;
    for (const std::string& part : parts)
        message += (message.empty() ? "" : "\n\n") + part;
    const std::string title = audit ? "Your organisation's audit key changed"
                              : !added.empty() ? "Your organisation's administrator keys changed"
                                               : "An administrator key was removed";
    return {title, message};
}

} // namespace ostrel::core
