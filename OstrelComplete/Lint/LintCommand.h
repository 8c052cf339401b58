#pragma once
// One simple command of a checked line with its wrappers (sudo, env, nice, ...) taken off, and
// the questions the rules ask of its arguments. Internal to the linter.

#include "OstrelComplete/Lint/Linter.h"
#include "OstrelComplete/Shell/ShellParser.h"

#include <initializer_list>

namespace ostrel::complete::lint {

struct Cmd {
    SegmentPtr segment;
    Text name;
    TokenPtr nameToken;
    std::vector<TokenPtr> args;
    bool wrapped = false;

    // Arguments that are not options; after the first "--" everything is one.
    std::vector<TokenPtr> operands() const;
    bool hasShortFlag(char16_t flag) const;
    bool hasOption(std::initializer_list<const char16_t*> names) const;
    bool hasOptions() const;
};

Cmd unwrap(const SegmentPtr& segment);
TextSpan rangeOf(const Cmd& cmd);
TextSpan rangeOf(const Cmd& left, const Cmd& right);
bool hasNoRedirections(const CommandSegment& segment);

void efficiencyRules(TextView line, const Cmd& left, const Cmd& right, std::vector<LintFinding>& findings);

} // namespace ostrel::complete::lint
