#pragma once
// One guide that passes every acceptance rule, and a catalogue table that knows its service.

#include "OstrelAppCore/Guide/Guide.h"
#include "OstrelData/ServiceCatalog.h"

namespace ostrel::core::testing {

inline Guide goodGuide()
{
    Guide g;
    g.format = 1;
    g.service = "bank";
    g.name = "Bank";
    g.tokenKind = "API key";
    g.sites = {"*.bank.example", "auth.example"};
    g.startUrl = "https://www.bank.example/settings";
    g.helpTopic = "https://ostrel.invalid/help/bank";
    g.lastChecked = "2026-06-01";
    g.sources = {"https://docs.bank.example/tokens"};
    g.notes = "";
    g.steps = {
        {"open-settings", "Open the settings.", "https://www.bank.example/settings*", GuideElement{"link", "Settings", {}}, true},
        {"open-tokens", "Open API tokens.", "https://*.bank.example/tokens", std::nullopt, true},
        {"make-token", "Make a token.", std::nullopt, GuideElement{"button", "New token", "#new"}, true},
    };
    g.rules = {
        {"scopes", "scopesInclude", "error", "Give it read access.", "make-token", GuideElement{"group", "Scopes", {}},
         std::vector<std::string>{"Repo (read)"}, std::nullopt},
        {"expiry", "fieldSet", "warn", "Set an expiry.", std::nullopt, GuideElement{"combobox", "Expiry", {}},
         std::nullopt, std::vector<std::string>{"Never"}},
    };
    return g;
}

// Installs a catalogue table holding "bank" and the markers "bk_live_" and "xq-", for the test's
// lifetime.
class CatalogTable {
public:
    CatalogTable()
    {
        data::CatalogTable table;
        data::ServiceKind bank;
        bank.id = "bank";
        bank.name = "Bank";
        table.services.push_back(bank);
        table.tokenMarkers = {{"bk_live_", "bank"}, {"xq-", "bank"}};
        data::ServiceCatalog::setTableForTests(table);
    }
    ~CatalogTable() { data::ServiceCatalog::setTableForTests(std::nullopt); }
    CatalogTable(const CatalogTable&) = delete;
    CatalogTable& operator=(const CatalogTable&) = delete;
};

} // namespace ostrel::core::testing
