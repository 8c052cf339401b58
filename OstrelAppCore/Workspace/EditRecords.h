#pragma once
// What the creators of clients and accounts hand the workspace (drafts), and the secret
// records the vault keeps apart from the rows: one compact JSON object per client or account
// in the vault's secrets map, under the row's credential id.

#include "OstrelData/ClientOptions.h"
#include "OstrelData/Guid.h"
#include "OstrelData/JSONValue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {

// A client's secrets; members "password", "private_key", "passphrase", "proxy_password".
struct ClientSecret {
    std::optional<std::string> password;
    std::optional<std::string> privateKey;
    std::optional<std::string> passphrase;
    std::optional<std::string> proxyPassword;

    // Never fails: a value that is not an object reads as an empty one, a member that is not
    // text as absent.
    static ClientSecret fromJson(const data::JSONValue& json);
    data::JSONValue json() const;
    // No field present; an empty text counts as present.
    bool isEmpty() const;
    bool operator==(const ClientSecret&) const = default;
};

struct ClientDraft {
    std::optional<data::Guid> id;   // the client edited; none for a new one
    std::string name;
    std::string protocolName;
    std::optional<std::string> host;
    std::optional<int64_t> port;
    std::optional<std::string> username;
    std::optional<data::Guid> folderId;
    std::optional<std::string> color;
    bool aiAllowed = false;
    data::ClientOptions options;
    std::optional<ClientSecret> newSecret;   // the complete new record, replacing the stored one
    bool clearSecret = false;
};

// One further environment value of an account's login.
struct EnvPair {
    std::string key;
    std::string value;
    bool operator==(const EnvPair&) const = default;
};

// An account's secrets; members "private_key", "token" and "env" (an object of strings).
struct AccountSecret {
    std::optional<std::string> privateKey;
    std::optional<std::string> token;
    std::optional<std::vector<EnvPair>> env;

    // Never fails; "env" is read only when it is an object, and only its text members.
    static AccountSecret fromJson(const data::JSONValue& json);
    // A key given twice in `env` keeps one member, at its first place, with the later value.
    data::JSONValue json() const;
    // The keys are equal, and the env lists as "key=value" texts in order, none counting as
    // an empty list.
    friend bool operator==(const AccountSecret& a, const AccountSecret& b);
};

struct AccountDraft {
    std::optional<data::Guid> id;   // only finds the account edited; never a new row's id
    std::string service;
    std::string label;
    std::string host;
    std::string username;
    std::string email;
    std::string gitName;
    std::optional<std::string> publicKey;
    std::vector<std::string> rules;
    bool shared = false;
    std::optional<AccountSecret> newSecret;
    bool clearSecret = false;
    std::optional<std::string> mode;
};

} // namespace ostrel::core
