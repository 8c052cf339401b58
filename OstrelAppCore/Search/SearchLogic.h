#pragma once
// The search palette's ranking: one typed text over the open tabs, the saved clients and
// snippets and the application's fixed actions, with a hit that hands the text to the
// assistant. Pure functions; any thread.

#include "OstrelData/ClientRows.h"
#include "OstrelData/FavoriteSnippetHistoryRows.h"
#include "OstrelData/Guid.h"

#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::core {

struct SearchHit {
    struct Tab {
        data::Uuid id;
        bool operator==(const Tab&) const = default;
    };
    struct Client {
        data::Guid id;
        bool operator==(const Client&) const = default;
    };
    struct Snippet {
        data::Guid id;
        bool operator==(const Snippet&) const = default;
    };
    struct Action {
        std::string title;
        bool operator==(const Action&) const = default;
    };
    struct Ask {
        std::string question;
        bool operator==(const Ask&) const = default;
    };
    using Kind = std::variant<Tab, Client, Snippet, Action, Ask>;

    Kind kind;
    std::string title;
    std::string detail;
    bool operator==(const SearchHit&) const = default;
};

// An open tab as the palette sees it.
struct SearchTab {
    data::Uuid id;
    std::string title;
};

namespace SearchLogic {
    inline constexpr std::array<std::string_view, 12> actions = {
        "New client", "Transfer files", "Snippets", "Models",   "People",   "Audit log",
        "Import clients", "Home",       "Accounts", "Devices", "Settings", "New local tab"};
    inline constexpr size_t maxClients = 7;
    inline constexpr size_t maxSnippets = 4;

    // The hits in the order the palette shows them.
    std::vector<SearchHit> results(std::string_view text, const std::vector<SearchTab>& tabs,
                                   const std::vector<data::ClientRow>& clients,
                                   const std::vector<data::SnippetRow>& snippets, bool isAdmin);
    // Whether the text reads as a question for the assistant.
    bool asking(std::string_view text);
} // namespace SearchLogic

} // namespace ostrel::core
