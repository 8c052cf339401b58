#pragma once
// One person's whole vault in memory: saved hosts and their folders, favourites, snippets,
// accounts, the secrets of hosts and accounts, history, the audit log, known host keys, AI
// usage, the vault's own settings and the change stamp of each item. It is a shared object
// (the store, the workspace and the services hold the same one), has no lock of its own and
// checks nothing between its lists; VaultStore says who may change it when.

#include "OstrelData/AccountRow.h"
#include "OstrelData/AuditRows.h"
#include "OstrelData/ClientRows.h"
#include "OstrelData/FavoriteSnippetHistoryRows.h"
#include "OstrelData/JSONValue.h"
#include "OstrelVault/AuditLog.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::vault {

using data::Guid;
using data::Timestamp;

// One record of AI usage: tokens and cost of one request.
struct UsageEntry {
    Timestamp at;
    std::string provider;
    std::string kind;
    std::string model;
    int64_t tokensIn = 0;
    int64_t tokensOut = 0;
    double costUsd = 0;
    std::string source;

    static UsageEntry fromJson(const data::JSONValue& json);
    data::JSONValue json() const;
    bool operator==(const UsageEntry&) const = default;
};

// The counts that describe a vault to the person in one line.
struct VaultSummary {
    int64_t hosts = 0;
    int64_t folders = 0;
    int64_t keys = 0;
    int64_t secrets = 0;
    int64_t snippets = 0;
    int64_t accounts = 0;
    int64_t favorites = 0;
    int64_t history = 0;
    int64_t audit = 0;

    // "3 hosts, 1 folder, 2 saved secrets (1 key), ..., 1 audit entry"
    std::string description() const;
    bool operator==(const VaultSummary&) const = default;
};

class VaultData {
public:
    // Version 1, created now, everything empty.
    VaultData();

    int64_t version = 1;
    Timestamp created;
    std::vector<data::Folder> folders;
    std::vector<data::ClientRow> clients;
    std::vector<data::FavoriteRow> favorites;
    std::vector<data::SnippetRow> snippets;
    std::vector<data::AccountRow> accounts;
    std::map<Guid, std::string> secrets;   // by credential id: the JSON text of one secret record
    std::vector<data::HistoryRow> history;
    std::vector<data::AuditEntry> audit;
    // The audit chain's head as of its last append, so entries cut from its end are noticed.
    std::optional<AuditHead> auditHead;
    std::vector<data::KnownHostRow> knownHosts;
    std::vector<UsageEntry> aiUsage;
    std::map<std::string, std::string> settings;   // dotted keys, each owned by its feature
    std::map<std::string, Timestamp> stamps;       // "kind:<id>" -> time of the item's last change

    // Compact JSON; the same contents always give the same text (maps are written sorted).
    std::string toJson() const;
    // Tolerant of missing and mistyped members; throws JSONValue::ParseError for text that is
    // not JSON, a root that is not an object, and a list element its row type refuses.
    static std::shared_ptr<VaultData> fromJson(std::string_view text);
    // The same of a text the caller gives up: the reader points into it instead of copying its
    // strings, and wipes it when done.
    static std::shared_ptr<VaultData> fromJsonTaking(std::string&& text);
    std::shared_ptr<VaultData> clone() const;
    VaultSummary summary() const;
};

} // namespace ostrel::vault
