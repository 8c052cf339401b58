#pragma once
// Where the values of a generated argument come from. The shipped specifications mark some
// arguments as generated (a branch, a unit, a container); for those known here this says which
// shell line prints the values and how to read what it prints. It keeps no state and runs
// nothing: the caller runs the line in the tab's own shell, on this computer or over the tab's
// connection, within a time limit. An argument that is not known here has no source and stays
// unfilled. Any thread may call.

#include "OstrelComplete/Model/CompletionModel.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::complete {

struct GeneratedValue {
    Text name;
    std::optional<Text> description;
    bool operator==(const GeneratedValue&) const = default;
};

enum class ValueFormat : uint8_t {
    lines,        // each line is a value
    firstWord,    // the first word of each line; the rest is ignored
    described,    // the first word of each line, the rest its description
    tabbed,       // before a tab the value, after it its description
};

struct ValueSource {
    std::string name;      // what it lists, for the cache and for a reader: "git branches"
    std::string command;   // a POSIX shell line printing the values; errors go nowhere
    ValueFormat format = ValueFormat::lines;
    // The values depend on the shell's folder (a repository, a makefile): without a known
    // folder nothing is run, since the line would run in some other folder.
    bool needsFolder = false;
    bool operator==(const ValueSource&) const = default;
};

namespace ValueSources {
    // Past these the rest of an answer is dropped.
    constexpr size_t MaxValues = 2000;
    constexpr size_t MaxOutput = 256 * 1024;

    // The source of a reported argument, with the typed prefix already in its line where the
    // values are too many to list whole (package names); none for an unknown argument.
    std::optional<ValueSource> find(const DynamicArgument& argument);
    // The values a source printed, in its order, each once; values holding control
    // characters or nothing are left out.
    std::vector<GeneratedValue> read(const ValueSource& source, std::string_view output);
} // namespace ValueSources

} // namespace ostrel::complete
