#pragma once
// Command specifications: the names a program is typed under, its subcommands, options with
// their values, positional arguments and fixed words. A tree is read once and then shared by
// every walker and engine, so every field is fixed at construction; the lookups a command builds
// on itself are filled once, under the one process-wide specCacheLock. Text is compared exactly.

#include "OstrelComplete/Text/TextUtil.h"

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace ostrel::complete {

class SpecCommand;
class SpecOption;
class SpecArg;
struct SpecSuggestion;
using SpecCommandPtr = std::shared_ptr<const SpecCommand>;
using SpecOptionPtr = std::shared_ptr<const SpecOption>;
using SpecArgPtr = std::shared_ptr<const SpecArg>;
using SpecSuggestionPtr = std::shared_ptr<const SpecSuggestion>;

// Guards the lazy caches of every SpecCommand. Held only for in-memory work on one command;
// never while a provider is asked, so it is never held together with a provider's lock.
std::mutex& specCacheLock();

struct SpecSuggestion {
    std::vector<Text> names;
    std::optional<Text> description;
    std::optional<Text> insertValue;
    std::optional<Text> displayName;
    bool hidden = false;

    Text name() const { return names.empty() ? Text() : names.front(); }
};

struct SpecArgFields {
    std::optional<Text> name;
    std::optional<Text> description;
    bool isOptional = false;
    bool isVariadic = false;
    std::vector<Text> templates;
    std::vector<SpecSuggestionPtr> suggestions;
    bool generator = false;
    bool isCommand = false;
    bool isScript = false;
    std::optional<Text> defaultValue;
};

class SpecArg : public SpecArgFields {
public:
    explicit SpecArg(SpecArgFields fields);
    // Derived once from the templates, or from the name when nothing else says what it takes.
    bool wantsFiles = false;
    bool wantsFolders = false;
    bool nameSuggestsFile = false;
    bool nameSuggestsFolder = false;
};

struct SpecOptionFields {
    std::vector<Text> names;
    std::optional<Text> description;
    std::vector<SpecArgPtr> args;
    bool isRequired = false;
    bool isRepeatable = false;
    bool isPersistent = false;
    std::vector<Text> exclusiveOn;
    std::vector<Text> dependsOn;
    bool requiresSeparator = false;
    Text separator = u"=";
    bool hidden = false;
    bool deprecated = false;
};

class SpecOption : public SpecOptionFields {
public:
    explicit SpecOption(SpecOptionFields fields) : SpecOptionFields(std::move(fields)) {}
    Text name() const { return names.empty() ? Text() : names.front(); }
    // The name with the most units; the earlier one on a tie.
    Text longestName() const;
    bool takesArguments() const { return !args.empty(); }
};

class SpecProvider;

struct SpecCommandFields {
    std::vector<Text> names;
    std::optional<Text> description;
    std::vector<SpecCommandPtr> subcommands;
    std::vector<SpecOptionPtr> options;
    std::vector<SpecArgPtr> args;
    std::vector<SpecSuggestionPtr> additionalSuggestions;
    std::optional<Text> loadSpec;
    bool generator = false;
    bool hidden = false;
    bool deprecated = false;
    bool requiresSubcommand = false;
    bool posixNoncompliantFlags = false;
    bool optionsMustPrecedeArguments = false;
};

class SpecCommand : public SpecCommandFields, public std::enable_shared_from_this<SpecCommand> {
public:
    explicit SpecCommand(SpecCommandFields fields) : SpecCommandFields(std::move(fields)) {}

    Text name() const { return names.empty() ? Text() : names.front(); }
    // The first subcommand (option) that claims a name keeps it.
    SpecCommandPtr findSubcommand(const Text& word) const;
    SpecOptionPtr findOption(const Text& word) const;
    // Some own option is one letter or digit typed without a dash ("xzf").
    bool hasBareShortOptions() const;
    std::vector<SpecOptionPtr> persistentOptions() const;
    // The specification its `loadSpec` names, asked of the provider once; a miss is remembered
    // as this command itself.
    SpecCommandPtr resolve(SpecProvider* provider) const;

private:
    // All guarded by specCacheLock().
    mutable std::optional<std::unordered_map<Text, SpecCommandPtr>> m_subcommandsByName;
    mutable std::optional<std::unordered_map<Text, SpecOptionPtr>> m_optionsByName;
    mutable std::optional<std::vector<SpecOptionPtr>> m_persistent;
    mutable SpecCommandPtr m_loaded;
    mutable bool m_loadedItself = false;
    mutable std::optional<bool> m_bareShortOptions;
};

// Where specifications come from. Every member may be called from several threads at once.
class SpecProvider {
public:
    virtual ~SpecProvider() = default;
    // Every name a specification can be loaded for, aliases included.
    virtual std::vector<Text> names() = 0;
    virtual bool exists(const Text& name) = 0;
    // Absent when there is none or it cannot be read; never throws.
    virtual SpecCommandPtr load(const Text& name) = 0;
};

} // namespace ostrel::complete
