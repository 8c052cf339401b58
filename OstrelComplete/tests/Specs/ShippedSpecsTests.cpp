// The specification folder the application ships, read through the real store.

#include "OstrelComplete/Specs/SpecStore.h"
#include "OstrelSourceDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

using namespace ostrel::complete;
namespace fs = std::filesystem;

namespace {

const fs::path Folder = fs::path(OSTREL_SOURCE_DIR) / "resources" / "specs";

std::vector<Text> listed()
{
    std::vector<Text> names;
    for (const auto& entry : fs::directory_iterator(Folder))
        if (entry.path().extension() == ".json" && entry.path().filename() != "INDEX.json")
            names.push_back(fromUtf8(entry.path().stem().string()));
    return names;
}

// Every command and subcommand of a tree with the options in scope there.
void visit(const SpecCommandPtr& command, std::vector<SpecOptionPtr> inherited, const std::string& path,
           const std::function<void(const SpecCommand&, const std::vector<SpecOptionPtr>&, const std::string&)>& check)
{
    std::vector<SpecOptionPtr> scope = inherited;
    scope.insert(scope.end(), command->options.begin(), command->options.end());
    check(*command, scope, path);
    std::vector<SpecOptionPtr> persistent = inherited;
    for (const auto& option : command->options)
        if (option->isPersistent)
            persistent.push_back(option);
    for (const auto& sub : command->subcommands)
        visit(sub, persistent, path + " " + toUtf8(sub->name()), check);
}

} // namespace

TEST(ShippedSpecs, EveryFileIsListedParsesAndIsConsistent)
{
    SpecStore store(Folder);
    ASSERT_TRUE(store.sourceVersion());
    const auto names = store.names();
    const std::set<Text> known(names.begin(), names.end());
    for (const auto& file : listed()) {
        SCOPED_TRACE(toUtf8(file));
        EXPECT_TRUE(store.exists(file)) << "a file the index does not list";
    }
    for (const auto& name : names) {
        SCOPED_TRACE(toUtf8(name));
        const auto spec = store.load(name);
        ASSERT_TRUE(spec) << "listed but missing or unreadable";
        visit(spec, {}, toUtf8(name), [&](const SpecCommand& command, const std::vector<SpecOptionPtr>& scope,
                                          const std::string& path) {
            SCOPED_TRACE(path);
            if (command.loadSpec) {
                EXPECT_TRUE(known.count(*command.loadSpec));
            }
            std::set<Text> subcommandNames;
            for (const auto& sub : command.subcommands)
                for (const auto& n : sub->names)
                    EXPECT_TRUE(subcommandNames.insert(n).second) << "two subcommands claim " << toUtf8(n);
            std::set<Text> optionNames;
            std::set<Text> scopeNames;
            for (const auto& option : scope)
                scopeNames.insert(option->names.begin(), option->names.end());
            for (const auto& option : command.options) {
                for (const auto& n : option->names) {
                    EXPECT_TRUE(optionNames.insert(n).second) << "two options claim " << toUtf8(n);
                    const bool bareLetter = n.size() == 1;
                    EXPECT_TRUE(n.starts_with(u"-") || bareLetter || command.posixNoncompliantFlags) << toUtf8(n);
                }
                for (const auto& other : option->exclusiveOn)
                    EXPECT_TRUE(scopeNames.count(other)) << toUtf8(option->name()) << " excludes unknown " << toUtf8(other);
                for (const auto& other : option->dependsOn)
                    EXPECT_TRUE(scopeNames.count(other)) << toUtf8(option->name()) << " depends on unknown " << toUtf8(other);
            }
        });
    }
    // The aliases lead to their command.
    EXPECT_EQ(store.load(u"egrep")->name(), u"grep");
    EXPECT_EQ(store.load(u"fgrep")->name(), u"grep");
}
