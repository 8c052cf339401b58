#pragma once
// Favourites of the favourites bar, saved command snippets and command history, all kept in
// vault lists. Conventions as in OrgRows.h.

#include "OstrelData/JSONValue.h"

#include <optional>
#include <string>

namespace ostrel::data {

struct FavoriteRow {
    Guid id;
    Guid orgId;
    std::string kind;   // "client", "snippet", "files", "transfer" or "local"
    std::optional<Guid> refId;
    std::string label;   // for "local" also the shell profile to open
    std::optional<std::string> icon;
    std::optional<std::string> color;   // RRGGBB, optionally after "#"
    JSONValue payload;                  // never absent: a missing member reads as null
    int64_t sort = 0;

    static FavoriteRow fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const FavoriteRow& a, const FavoriteRow& b);

    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("id", rows.id...);
        visit("org_id", rows.orgId...);
        visit("kind", rows.kind...);
        visit("ref_id", rows.refId...);
        visit("label", rows.label...);
        visit("icon", rows.icon...);
        visit("color", rows.color...);
        visit("payload", rows.payload...);
        visit("sort", rows.sort...);
    }
};

struct SnippetRow {
    Guid id;
    Guid orgId;
    std::string name;
    std::string body;   // may hold blanks such as {{service}} or {{port:8080}}, kept as written
    std::string description;
    bool shared = false;
    Guid createdBy;

    static SnippetRow fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const SnippetRow& a, const SnippetRow& b);

    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("id", rows.id...);
        visit("org_id", rows.orgId...);
        visit("name", rows.name...);
        visit("body", rows.body...);
        visit("description", rows.description...);
        visit("shared", rows.shared...);
        visit("created_by", rows.createdBy...);
    }
};

struct HistoryRow {
    int64_t id = 0;   // sequence number, from 1
    std::optional<Guid> clientId;
    std::string command;
    std::optional<int64_t> exitCode;
    Timestamp at;

    static HistoryRow fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const HistoryRow& a, const HistoryRow& b);

    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("id", rows.id...);
        visit("client_id", rows.clientId...);
        visit("command", rows.command...);
        visit("exit_code", rows.exitCode...);
        visit("at", rows.at...);
    }
};

} // namespace ostrel::data
