#include "OstrelComplete/Specs/SpecStore.h"
#include "OstrelSourceDir.h"

#include "OstrelComplete/Specs/Gzip.h"
#include "OstrelComplete/Specs/SpecJson.h"
#include "OstrelPlatform/Resources.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace ostrel::complete {

namespace fs = std::filesystem;
using data::JSONValue;

namespace {

// ".." anywhere, a leading "/" or "\", or a drive letter would leave the folder.
bool isSafeName(const Text& name)
{
    if (name.find(u"..") != Text::npos)
        return false;
    if (name[0] == u'/' || name[0] == u'\\')
        return false;
    const bool asciiLetter = (name[0] >= u'A' && name[0] <= u'Z') || (name[0] >= u'a' && name[0] <= u'z');
    return !(name.size() >= 2 && asciiLetter && name[1] == u':');
}

SpecCommandPtr convert(const std::string& bytes)
{
    try {
        return SpecJson::parse(bytes);
    } catch (const JSONValue::ParseError&) {
        return nullptr;
    }
}

std::optional<fs::path> executableFolder()
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    return exe.parent_path();
}

bool hasIndex(const fs::path& folder)
{
    std::error_code ec;
    return fs::is_regular_file(folder / "INDEX.json", ec);
}

} // namespace

SpecStore::SpecStore(std::optional<fs::path> directory, ReadFile readFile)
    : m_directory(std::move(directory)), m_readFile(readFile ? std::move(readFile) : ReadFile(readWholeFile))
{
}

std::optional<std::string> SpecStore::readWholeFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return std::move(out).str();
}

std::shared_ptr<SpecStore> SpecStore::fromApplicationDirectory()
{
    if (const auto resources = platform::Resources::folder()) {
        // The source tree is a resource folder only for a developer's own build.
        const bool fromSourceTree = fs::path(OSTREL_SOURCE_DIR) / "resources" == *resources;
        if ((OSTREL_DEVELOPER_BUILD || !fromSourceTree) && hasIndex(*resources / "specs"))
            return std::make_shared<SpecStore>(*resources / "specs");
    }
    if (const auto folder = executableFolder())
        return std::make_shared<SpecStore>(*folder / "specs");
    return std::make_shared<SpecStore>(std::nullopt);
}

SpecStore::Index SpecStore::readIndex() const
{
    Index index;
    if (!m_directory)
        return index;
    const auto bytes = m_readFile(*m_directory / "INDEX.json");
    if (!bytes)
        return index;
    JSONValue value;
    try {
        value = JSONValue::parse(*bytes);
    } catch (const JSONValue::ParseError&) {
        return index;
    }
    const data::JSONObject* object = value.objectValue();
    if (!object)
        return index;
    if (const JSONValue* specs = SpecJson::member(object, "specs"); specs && specs->arrayValue())
        for (const auto& entry : *specs->arrayValue())
            if (entry.kind() == JSONValue::Kind::String)
                index.names.push_back(fromUtf8(*entry.stringValue()));
    if (const JSONValue* aliases = SpecJson::member(object, "aliases"); aliases && aliases->objectValue())
        for (const auto& pair : aliases->objectValue()->members)
            if (pair.value.kind() == JSONValue::Kind::String)
                index.aliases[fromUtf8(pair.key)] = fromUtf8(*pair.value.stringValue());
    for (const auto& alias : index.aliases)
        index.names.push_back(alias.first);
    std::stable_sort(index.names.begin(), index.names.end(), Ordinal::less);
    index.set = std::set<Text>(index.names.begin(), index.names.end());
    index.sourceVersion = SpecJson::str(object, "sourceVersion");
    index.loaded = true;
    return index;
}

const SpecStore::Index& SpecStore::index()
{
    // Read under the lock, so INDEX.json is read once however many threads ask.
    std::lock_guard lock(m_lock);
    if (!m_index)
        m_index = readIndex();
    return *m_index;
}

std::vector<Text> SpecStore::names() { return index().names; }

std::optional<Text> SpecStore::sourceVersion() { return index().sourceVersion; }

bool SpecStore::exists(const Text& name)
{
    if (name.empty())
        return false;
    const Index& found = index();
    return found.set.count(name) > 0 || found.aliases.count(name) > 0;
}

SpecCommandPtr SpecStore::load(const Text& name)
{
    if (name.empty())
        return nullptr;
    {
        std::lock_guard lock(m_lock);
        if (const auto hit = m_cache.find(name); hit != m_cache.end())
            return hit->second;
    }
    SpecCommandPtr result = read(name);
    std::lock_guard lock(m_lock);
    // The first result stored wins, so every caller gets the same object for a name.
    return m_cache.emplace(name, std::move(result)).first->second;
}

void SpecStore::preload(const std::vector<Text>& names)
{
    for (const auto& name : names) {
        if (name.empty())
            continue;
        {
            std::lock_guard lock(m_lock);
            if (m_cache.count(name))
                continue;
        }
        SpecCommandPtr result = read(name);
        std::lock_guard lock(m_lock);
        m_cache.emplace(name, std::move(result));
    }
}

SpecCommandPtr SpecStore::read(const Text& asked)
{
    const Index& found = index();
    Text name = asked;
    if (const auto alias = found.aliases.find(asked); alias != found.aliases.end())
        name = alias->second;
    if (found.loaded && !found.set.count(name))
        return nullptr;
    if (name.empty() || !isSafeName(name))
        return nullptr;
    return readFile(name);
}

SpecCommandPtr SpecStore::readFile(const Text& name) const
{
    if (!m_directory)
        return nullptr;
    const std::string base = (*m_directory / toUtf8(name)).string();
    if (const auto packed = m_readFile(base + ".json.gz")) {
        const auto unpacked = Gzip::unpack(*packed);
        return unpacked ? convert(*unpacked) : nullptr;
    }
    if (const auto plain = m_readFile(base + ".json"))
        return convert(*plain);
    return nullptr;
}

InMemorySpecProvider& InMemorySpecProvider::add(SpecCommandPtr spec)
{
    const Text key = spec->name();
    std::lock_guard lock(m_lock);
    if (!m_specs.count(key))
        m_order.push_back(key);
    m_specs[key] = std::move(spec);
    return *this;
}

InMemorySpecProvider& InMemorySpecProvider::addJson(std::string_view json)
{
    return add(SpecJson::parse(json));
}

std::vector<Text> InMemorySpecProvider::names()
{
    std::vector<Text> out;
    {
        std::lock_guard lock(m_lock);
        out = m_order;
    }
    if (!m_fallback)
        return out;
    std::set<Text> seen(out.begin(), out.end());
    for (auto& name : m_fallback->names())
        if (seen.insert(name).second)
            out.push_back(std::move(name));
    return out;
}

bool InMemorySpecProvider::exists(const Text& name)
{
    {
        std::lock_guard lock(m_lock);
        if (m_specs.count(name))
            return true;
    }
    return m_fallback && m_fallback->exists(name);
}

SpecCommandPtr InMemorySpecProvider::load(const Text& name)
{
    {
        std::lock_guard lock(m_lock);
        if (const auto found = m_specs.find(name); found != m_specs.end())
            return found->second;
    }
    return m_fallback ? m_fallback->load(name) : nullptr;
}

} // namespace ostrel::complete
