#pragma once
// The token guides this application knows, read once per process from the "guides" resource
// folder, with lookup by service, the consent text shown before a guide starts, the strict
// reader of one guide file and the acceptance rules that guide files are held to. A catalogue
// never changes once made, so it is shared between threads without a lock.

#include "OstrelAppCore/Guide/Guide.h"
#include "OstrelPlatform/Error.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

// One sentence naming the first fault of a guide file.
class GuideParseError : public ostrel::Error {
public:
    using Error::Error;
    std::string message() const { return what(); }
};

class GuideCatalog {
public:
    static constexpr const char* repositoryFolder = "resources";
    static constexpr const char* resourceFolder = "guides";
    static constexpr const char* reportNamePattern = "^[A-Za-z0-9][A-Za-z0-9 :_.,()/+\\-]{0,63}$";

    GuideCatalog(std::vector<Guide> guides = {}, std::vector<std::string> errors = {});

    const std::vector<Guide>& guides() const { return m_guides; }
    // "<file name>: <reason>" for each guide file that could not be read or parsed.
    const std::vector<std::string>& errors() const { return m_errors; }

    // The first guide for exactly this service id.
    const Guide* find(const std::optional<std::string>& service) const;
    bool has(const std::optional<std::string>& service) const { return find(service) != nullptr; }

    // `resources`/guides when it exists, else <start>/resources/guides from each start and up
    // to seven of its ancestors.
    static std::optional<std::filesystem::path> folder(const std::optional<std::filesystem::path>& resources,
                                                       const std::vector<std::filesystem::path>& starts);
    // Every ".json" file of the folder in name order; never fails.
    static GuideCatalog load(const std::filesystem::path& folder);
    static Guide parse(std::string_view text);   // throws GuideParseError
    // The application's catalogue, read on first use from the installed resources (and, in a
    // developer build, from the source tree above the executable; never from the working
    // folder, which could plant guides that widen the sites the extension may read).
    static std::shared_ptr<const GuideCatalog> shipped();
    static std::string warning(const Guide& guide);

    // Acceptance rules. Each line is the service as written, ": " and the problem. `site` is
    // the product's web site (a host name), where help topics must live.
    static std::vector<std::string> problems(const Guide& guide, GuideDay today, std::string_view site);
    std::vector<std::string> allProblems(GuideDay today, std::string_view site) const;
    static bool hostMatchesSite(std::string_view host, std::string_view site);
    static bool patternOk(std::string_view pattern, const std::vector<std::string>& sites);
    static bool isReportName(std::string_view name);

private:
    std::vector<Guide> m_guides;
    std::vector<std::string> m_errors;
};

} // namespace ostrel::core
