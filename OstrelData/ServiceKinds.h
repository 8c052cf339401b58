#pragma once
// The rows of the service catalogue: one outside service an account can log in to, the
// inputs of its login, and the few rules the account forms apply to its keys.

#include <optional>
#include <string>
#include <vector>

namespace ostrel::data {

enum class FieldKind { Secret, Text, Url, Choice };

struct FieldChoice {
    std::string value;
    std::string label;
    friend bool operator==(const FieldChoice&, const FieldChoice&) = default;
};

struct ServiceField {
    std::string env;     // the variable the value is stored under
    std::string label;
    FieldKind kind = FieldKind::Secret;
    bool optional = false;
    std::vector<FieldChoice> choices;
    std::optional<std::string> defaultValue;
    std::optional<std::string> file;   // "json" or "p8": the value may come from a key file
    friend bool operator==(const ServiceField&, const ServiceField&) = default;
};

// Services with separate test and live keys: the prefixes that tell them apart.
struct ModeSpec {
    std::vector<std::string> testPrefixes;
    std::vector<std::string> livePrefixes;
    friend bool operator==(const ModeSpec&, const ModeSpec&) = default;
};

// Whether the service's usage can be read; no shipped row has a reader.
struct UsageSpec {
    bool available = false;
    friend bool operator==(const UsageSpec&, const UsageSpec&) = default;
};

struct ServiceKind {
    std::string id;
    std::string name;
    std::string category;
    std::string cli;                  // its command-line program; may be empty
    std::vector<ServiceField> fields;
    std::string checkCommand;         // exits 0 only when the login works; may be empty
    std::optional<std::string> tokenPage;
    std::optional<ModeSpec> modes;
    std::optional<UsageSpec> usage;
    friend bool operator==(const ServiceKind&, const ServiceKind&) = default;
};

// A token prefix that names the service it belongs to.
struct TokenMarker {
    std::string prefix;
    std::string service;
    friend bool operator==(const TokenMarker&, const TokenMarker&) = default;
};

// A key with more power than an account needs, recognised by its prefix.
struct PowerKeyRule {
    std::string service;
    std::string prefix;
    std::string warning;
    friend bool operator==(const PowerKeyRule&, const PowerKeyRule&) = default;
};

struct CatalogTable {
    std::vector<std::string> categoryOrder;
    std::vector<ServiceKind> services;
    std::vector<TokenMarker> tokenMarkers;
    std::vector<PowerKeyRule> powerKeys;
};

// The shipped table.
const CatalogTable& shippedCatalog();

} // namespace ostrel::data
