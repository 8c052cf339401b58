#include "OstrelComplete/Specs/SpecModel.h"

#include <algorithm>
#include <unordered_set>

namespace ostrel::complete {

// These are never destroyed: the specifications are read on a worker, which may still be at it
// while the process exits and runs its static destructors.
std::mutex& specCacheLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

namespace {

const std::unordered_set<Text>& fileNames()
{
    static const auto* names = new std::unordered_set<Text>{u"file", u"files", u"filename", u"file name", u"archive",
                                                            u"path", u"filepath", u"file path", u"pathspec"};
    return *names;
}

const std::unordered_set<Text>& folderNames()
{
    static const auto* names = new std::unordered_set<Text>{u"dir", u"directory", u"folder", u"directory name", u"dirname"};
    return *names;
}

bool contains(const std::vector<Text>& list, TextView word)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

template <class Ptr>
std::unordered_map<Text, Ptr> byName(const std::vector<Ptr>& entries)
{
    std::unordered_map<Text, Ptr> map;
    for (const auto& entry : entries)
        for (const auto& name : entry->names)
            map.emplace(name, entry);   // emplace keeps the first claimant
    return map;
}

} // namespace

SpecArg::SpecArg(SpecArgFields fields) : SpecArgFields(std::move(fields))
{
    wantsFiles = contains(templates, u"filepaths");
    wantsFolders = contains(templates, u"folders");
    if (templates.empty() && suggestions.empty() && name) {
        const Text key = lowercased(trimmed(*name));
        nameSuggestsFile = fileNames().count(key) > 0;
        nameSuggestsFolder = folderNames().count(key) > 0;
    }
}

Text SpecOption::longestName() const
{
    const Text* best = nullptr;
    for (const auto& name : names)
        if (!best || name.size() > best->size())
            best = &name;
    return best ? *best : Text();
}

SpecCommandPtr SpecCommand::findSubcommand(const Text& word) const
{
    if (subcommands.empty())
        return nullptr;
    std::lock_guard lock(specCacheLock());
    if (!m_subcommandsByName)
        m_subcommandsByName = byName(subcommands);
    const auto found = m_subcommandsByName->find(word);
    return found == m_subcommandsByName->end() ? nullptr : found->second;
}

SpecOptionPtr SpecCommand::findOption(const Text& word) const
{
    if (options.empty())
        return nullptr;
    std::lock_guard lock(specCacheLock());
    if (!m_optionsByName)
        m_optionsByName = byName(options);
    const auto found = m_optionsByName->find(word);
    return found == m_optionsByName->end() ? nullptr : found->second;
}

bool SpecCommand::hasBareShortOptions() const
{
    std::lock_guard lock(specCacheLock());
    if (!m_bareShortOptions) {
        m_bareShortOptions = std::any_of(options.begin(), options.end(), [](const SpecOptionPtr& option) {
            return std::any_of(option->names.begin(), option->names.end(), [](const Text& name) {
                return name.size() == 1 && !Chars::isSurrogate(name[0]) && Chars::isLetterOrDigit(name[0]);
            });
        });
    }
    return *m_bareShortOptions;
}

std::vector<SpecOptionPtr> SpecCommand::persistentOptions() const
{
    std::lock_guard lock(specCacheLock());
    if (!m_persistent) {
        std::vector<SpecOptionPtr> list;
        for (const auto& option : options)
            if (option->isPersistent)
                list.push_back(option);
        m_persistent = std::move(list);
    }
    return *m_persistent;
}

SpecCommandPtr SpecCommand::resolve(SpecProvider* provider) const
{
    if (!loadSpec || !provider)
        return shared_from_this();
    {
        std::lock_guard lock(specCacheLock());
        if (m_loadedItself)
            return shared_from_this();
        if (m_loaded)
            return m_loaded;
    }
    SpecCommandPtr result = provider->load(*loadSpec);   // outside the lock
    std::lock_guard lock(specCacheLock());
    if (m_loadedItself)
        return shared_from_this();
    if (m_loaded)
        return m_loaded;
    // A miss is remembered as a flag: keeping a pointer to itself would never be freed.
    if (result && result.get() != this)
        m_loaded = result;
    else
        m_loadedItself = true;
    return m_loaded ? m_loaded : shared_from_this();
}

} // namespace ostrel::complete
