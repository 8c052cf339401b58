#pragma once
// The specification folder: "INDEX.json" names the specifications and their aliases, and each
// one is "<name>.json.gz" or "<name>.json". The store reads the index once and each file on the
// first request for its name, and keeps what it read, misses included, for its whole life.
// Names that could leave the folder are refused before any file is touched.

#include "OstrelComplete/Specs/SpecModel.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace ostrel::complete {

class SpecStore final : public SpecProvider {
public:
    // Reads a whole file, or nothing when it cannot be read. Tests pass a counting one.
    using ReadFile = std::function<std::optional<std::string>(const std::filesystem::path&)>;

    // Without a folder every name misses. Nothing is read yet.
    explicit SpecStore(std::optional<std::filesystem::path> directory, ReadFile readFile = {});

    // The application's specification folder: "specs" in its resource folder when that holds
    // an INDEX.json, else "specs" beside the executable. Never the working folder: a folder
    // planted where the program starts would decide what accepting a suggestion types.
    static std::shared_ptr<SpecStore> fromApplicationDirectory();

    std::vector<Text> names() override;
    bool exists(const Text& name) override;
    SpecCommandPtr load(const Text& name) override;
    void preload(const std::vector<Text>& names);
    std::optional<Text> sourceVersion();
    const std::optional<std::filesystem::path>& directory() const { return m_directory; }

    static std::optional<std::string> readWholeFile(const std::filesystem::path& path);

private:
    struct Index {
        bool loaded = false;
        std::vector<Text> names;
        std::set<Text> set;
        std::map<Text, Text> aliases;
        std::optional<Text> sourceVersion;
    };

    const Index& index();
    Index readIndex() const;
    SpecCommandPtr read(const Text& name);
    SpecCommandPtr readFile(const Text& name) const;

    const std::optional<std::filesystem::path> m_directory;
    const ReadFile m_readFile;
    // Guards m_cache and m_index; never held while a file is read or a SpecCommand is asked.
    std::mutex m_lock;
    std::map<Text, SpecCommandPtr> m_cache;   // a null entry is a remembered miss
    std::optional<Index> m_index;
};

// Specifications added at run time, with an optional provider behind them.
class InMemorySpecProvider final : public SpecProvider {
public:
    explicit InMemorySpecProvider(std::shared_ptr<SpecProvider> fallback = nullptr)
        : m_fallback(std::move(fallback)) {}

    // Stored under its first name, replacing an earlier one of that name in its place.
    InMemorySpecProvider& add(SpecCommandPtr spec);
    // Throws the JSON reader's error and adds nothing when the text is not JSON.
    InMemorySpecProvider& addJson(std::string_view json);

    std::vector<Text> names() override;
    bool exists(const Text& name) override;
    SpecCommandPtr load(const Text& name) override;

private:
    const std::shared_ptr<SpecProvider> m_fallback;
    std::mutex m_lock;   // guards m_specs and m_order; never held while the fallback is asked
    std::map<Text, SpecCommandPtr> m_specs;
    std::vector<Text> m_order;
};

} // namespace ostrel::complete
