#pragma once
// Walks the words of one command segment against the command specifications, left to right:
// which command and subcommand is being typed, which options were given, which positional
// argument comes next, whether an option still waits for its value, whether "--" ended the
// options. Words that do not fit become Problems, with a did-you-mean from TextDistance.
// A walker serves one completion or one segment of one validation, on one thread; the engine
// reads its state (the public fields) between calls, and only the walker's operations change it.

#include "OstrelComplete/Model/CompletionModel.h"
#include "OstrelComplete/Shell/ShellParser.h"
#include "OstrelComplete/Specs/SpecModel.h"

#include <memory>
#include <optional>
#include <vector>

namespace ostrel::complete {

struct UsedOption {
    SpecOptionPtr option;
    TokenPtr token;   // for a cluster, the whole cluster word
    Text nameUsed;    // the name as typed: the word, the part before "=", or prefix plus letter
    bool hasValue = false;
    std::vector<Text> values;   // the values given to it, as the shell reads them
};
using UsedOptionPtr = std::shared_ptr<UsedOption>;

struct PositionalUse {
    TokenPtr token;
    SpecArgPtr arg;   // null when the command has no argument left for it
};

class SpecWalker {
public:
    // `provider` must outlive the walker.
    SpecWalker(SpecProvider& provider, ShellKind shell, bool strict);

    void consume(const TokenPtr& token);
    // Appends the end-of-segment problems.
    void finish(const CommandSegment& segment);

    bool pendingIsOptional() const;
    bool canTakeSubcommand() const;
    bool nextIsCommand() const;
    std::vector<SpecOptionPtr> optionsInScope() const;
    std::vector<SpecOptionPtr> inheritedOptions() const;
    bool isUsed(const SpecOption& option) const;

    // The command's own option, else a persistent one of an enclosing command (innermost
    // first), else any option of an enclosing command.
    static SpecOptionPtr findOption(const SpecCommandPtr& command, const std::vector<SpecCommandPtr>& scope,
                                    const Text& name);
    static bool isAssignment(TextView units);
    static Text normalizeCommandName(TextView name, ShellKind shell);
    static bool sameOption(const SpecOption& a, const SpecOption& b);
    static Text describeArg(const SpecArg& arg);

    SpecProvider& provider;
    const ShellKind shell;
    std::vector<SpecCommandPtr> scope;   // enclosing commands, outermost first
    const bool strict;
    bool unknownOptionSeen = false;
    SpecCommandPtr command;
    SpecCommandPtr root;
    bool atCommandPosition = true;
    bool unknownCommand = false;
    Text commandName;
    TokenPtr commandToken;
    TokenPtr lastPathToken;
    std::vector<Text> path;
    std::vector<UsedOptionPtr> used;
    // The "NAME=value" words before the command, as the shell reads them.
    std::vector<std::pair<Text, Text>> assignments;
    std::vector<PositionalUse> positionals;
    std::vector<Problem> problems;
    size_t argIndex = 0;
    int64_t variadicCount = 0;
    bool afterDoubleDash = false;
    bool optionsEnded = false;
    UsedOptionPtr pending;
    size_t pendingArgIndex = 0;
    int64_t pendingCount = 0;

private:
    void beginCommand(const TokenPtr& token);
    bool tryOptionToken(const TokenPtr& token, const Text& units);
    bool looksLikeOption(const Text& units) const;
    bool clusterResolves(const Text& units, size_t from, const Text& prefix) const;
    bool tryCluster(const TokenPtr& token, const Text& units, size_t from, const Text& prefix);
    void use(const SpecOptionPtr& option, const TokenPtr& token, const Text& name, std::optional<Text> value);
    void record(const SpecOptionPtr& option, const TokenPtr& token, const Text& name, bool hasValue);
    void makePending(const UsedOptionPtr& entry);
    void dropPending();
    void descend(const SpecCommandPtr& subcommand, const TokenPtr& token);
    void positional(const TokenPtr& token, const Text& units);
    bool hasBareOptionsInScope() const;
    void reportUnknownOption(const TokenPtr& token, const Text& name);
    void checkUnknownSubcommand(const TokenPtr& token, const Text& word);
    bool atFirstPositional() const;
    SpecOptionPtr findOption(const Text& name) const { return findOption(command, scope, name); }
    Text pathText() const;
    void finishMissingArgument(TextSpan commandSpan, bool fed);
    void finishOptionRules();
};

} // namespace ostrel::complete
