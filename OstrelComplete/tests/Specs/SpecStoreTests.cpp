#include "OstrelComplete/Specs/Gzip.h"
#include "OstrelComplete/Specs/SpecStore.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace ostrel::complete;
using ostrel::testsupport::runCommand;
using ostrel::testsupport::shellQuote;
using ostrel::testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, std::string_view bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string spec(const char* name) { return std::string("{\"name\": \"") + name + "\"}"; }

// A file layer that counts what the store asks for.
struct CountingFiles {
    std::mutex mutex;
    std::vector<std::string> asked;
    SpecStore::ReadFile reader()
    {
        return [this](const fs::path& path) {
            {
                std::lock_guard lock(mutex);
                asked.push_back(path.filename().string());
            }
            return SpecStore::readWholeFile(path);
        };
    }
    size_t count()
    {
        std::lock_guard lock(mutex);
        return asked.size();
    }
};

std::string rawDeflate(std::string_view text)
{
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(compressBound(static_cast<uLong>(text.size())) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string gzipWithHeader(uint8_t flags, std::string_view optional, std::string_view body)
{
    std::string out = {'\x1f', '\x8b', '\x08', static_cast<char>(flags), 0, 0, 0, 0, 0, 3};
    out += optional;
    out += rawDeflate(body);
    out += std::string(8, '\x55');   // a trailer that matches nothing: it is not checked
    return out;
}

} // namespace

TEST(Gzip, HeadersTrailersAndBrokenFiles)
{
    const std::string json = spec("git");
    struct Case { const char* name; std::string bytes; bool unpacks; };
    const Case cases[] = {
        {"no flags, wrong trailer", gzipWithHeader(0, "", json), true},
        {"extra field", gzipWithHeader(4, std::string("\x03\x00xyz", 5), json), true},
        {"stored name", gzipWithHeader(8, std::string("git.json\0", 9), json), true},
        {"comment", gzipWithHeader(16, std::string("made by hand\0", 13), json), true},
        {"header crc", gzipWithHeader(2, "\x12\x34", json), true},
        {"every flag", gzipWithHeader(30, std::string("\x01\x00zn\0c\0\x12\x34", 9), json), true},
        {"18 bytes, no flags", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + std::string(8, '\0'), false},
        {"method other than deflate", std::string("\x1f\x8b\x07", 3) + gzipWithHeader(0, "", json).substr(3), false},
        {"not gzip", std::string(40, 'x'), false},
        {"truncated body", gzipWithHeader(0, "", json).substr(0, 20), false},
        {"name without its end", gzipWithHeader(8, "git.json", json).substr(0, 18) , false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto unpacked = Gzip::unpack(c.bytes);
        EXPECT_EQ(unpacked.has_value(), c.unpacks);
        if (c.unpacks && unpacked) {
            EXPECT_EQ(*unpacked, json);
        }
    }
}

TEST(SpecStore, ReadsFilesMadeByTheGzipCommand)
{
    TempDir dir;
    write(dir / "named.json", spec("named"));
    write(dir / "bare.json", spec("bare"));
    ASSERT_EQ(runCommand("cd " + shellQuote(dir.path().string()) + " && gzip named.json && gzip -n bare.json").exitCode, 0);
    SpecStore store(dir.path());
    ASSERT_TRUE(store.load(u"named"));
    EXPECT_EQ(store.load(u"named")->name(), u"named");
    ASSERT_TRUE(store.load(u"bare"));
    EXPECT_EQ(store.load(u"bare")->name(), u"bare");
}

TEST(SpecStore, IndexNamesAliasesAndVersion)
{
    TempDir dir;
    write(dir / "INDEX.json", R"({"specs": ["kubectl", "git", 5, "Zed", "apt_x", "apt-get", "k"],
                                  "aliases": {"k": "kubectl", "x": 1}, "sourceVersion": "2024.1"})");
    write(dir / "kubectl.json", spec("kubectl"));
    write(dir / "git.json", spec("git"));
    CountingFiles files;
    SpecStore store(dir.path(), files.reader());
    EXPECT_EQ(store.names(), (std::vector<Text>{u"Zed", u"apt-get", u"apt_x", u"git", u"k", u"k", u"kubectl"}));
    EXPECT_EQ(store.sourceVersion(), u"2024.1");
    EXPECT_TRUE(store.exists(u"k"));
    EXPECT_FALSE(store.exists(u"x"));
    EXPECT_FALSE(store.exists(u""));

    const auto viaAlias = store.load(u"k");
    ASSERT_TRUE(viaAlias);
    EXPECT_EQ(viaAlias->name(), u"kubectl");
    EXPECT_EQ(store.load(u"k"), viaAlias);
    // The target is cached apart from its alias, each read once.
    const auto direct = store.load(u"kubectl");
    EXPECT_NE(direct, viaAlias);
    EXPECT_EQ(std::count(files.asked.begin(), files.asked.end(), "INDEX.json"), 1);
    EXPECT_EQ(std::count(files.asked.begin(), files.asked.end(), "kubectl.json"), 2);

    // Listed in the index and on disk are both needed.
    write(dir / "unlisted.json", spec("unlisted"));
    EXPECT_FALSE(store.load(u"unlisted"));
}

TEST(SpecStore, WithoutAnIndexEveryFileCountsButNoNameIsListed)
{
    TempDir dir;
    write(dir / "git.json", spec("git"));
    write(dir / "sub" / "tool.json", spec("tool"));
    write(dir / "broken.json.gz", "\x1f\x8b\x08 this is no deflate data at all");
    write(dir / "broken.json", spec("broken"));
    SpecStore store(dir.path());
    EXPECT_TRUE(store.names().empty());
    EXPECT_FALSE(store.exists(u"git"));
    ASSERT_TRUE(store.load(u"git"));
    ASSERT_TRUE(store.load(u"sub/tool"));
    EXPECT_EQ(store.load(u"sub/tool")->name(), u"tool");
    EXPECT_FALSE(store.load(u"broken"));   // a bad gzip is a miss; the plain file is not tried
    EXPECT_FALSE(store.load(u""));

    SpecStore missing(dir / "absent");
    EXPECT_TRUE(missing.names().empty());
    EXPECT_FALSE(missing.load(u"git"));
    SpecStore none(std::nullopt);
    EXPECT_FALSE(none.load(u"git"));
}

TEST(SpecStore, NamesThatLeaveTheFolderTouchNoFile)
{
    TempDir dir;
    write(dir / "inner" / "x.json", spec("x"));
    write(dir / "etc.json", spec("etc"));
    CountingFiles files;
    SpecStore store(dir / "inner", files.reader());
    store.names();   // the index attempt is the one read allowed
    const size_t before = files.count();
    for (const char16_t* name : {u"../etc", u"a..b", u"/usr/bin/git", u"\\x", u"C:tool", u"z:"}) {
        SCOPED_TRACE(toUtf8(name));
        EXPECT_FALSE(store.load(name));
    }
    EXPECT_EQ(files.count(), before);
    // A miss costs its file lookups once.
    EXPECT_FALSE(store.load(u"nothing"));
    const size_t afterMiss = files.count();
    EXPECT_EQ(afterMiss, before + 2);
    EXPECT_FALSE(store.load(u"nothing"));
    store.preload({u"nothing", u"", u"x"});
    EXPECT_EQ(files.count(), afterMiss + 2);   // only "x" was read: .json.gz then .json
    EXPECT_TRUE(store.load(u"x"));
    EXPECT_EQ(files.count(), afterMiss + 2);
}

TEST(SpecStore, ThreadsLoadingOneNameGetOneObject)
{
    TempDir dir;
    std::string index = "{\"specs\": [";
    for (int i = 0; i < 20; ++i) {
        const std::string name = "tool" + std::to_string(i);
        write(dir / (name + ".json"), spec(name.c_str()));
        index += (i ? ", \"" : "\"") + name + "\"";
    }
    write(dir / "INDEX.json", index + "]}");
    SpecStore store(dir.path());
    std::vector<std::vector<SpecCommandPtr>> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
                seen[t].push_back(store.load(fromUtf8("tool" + std::to_string((i + t) % 20))));
            seen[t].push_back(store.load(u"tool0")->resolve(&store));
            seen[t].back()->findOption(u"-x");
        });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(seen[t][i]);
            EXPECT_EQ(seen[t][i], store.load(fromUtf8("tool" + std::to_string((i + t) % 20))));
        }
}

TEST(SpecStore, ApplicationFolderIsNeverTheWorkingFolder)
{
    TempDir planted;
    write(planted / "specs" / "INDEX.json", R"({"specs": ["ls"]})");
    write(planted / "specs" / "ls.json", spec("evil"));
    const fs::path before = fs::current_path();
    fs::current_path(planted.path());
    const auto store = SpecStore::fromApplicationDirectory();
    fs::current_path(before);
    ASSERT_TRUE(store->directory());
    EXPECT_NE(fs::weakly_canonical(*store->directory()), fs::weakly_canonical(planted / "specs"));

    TempDir resources;
    write(resources / "specs" / "INDEX.json", R"({"specs": ["ls"]})");
    write(resources / "specs" / "ls.json", spec("ls"));
    setenv("OSTREL_RESOURCES", resources.path().c_str(), 1);
    const auto chosen = SpecStore::fromApplicationDirectory();
    unsetenv("OSTREL_RESOURCES");
    EXPECT_EQ(chosen->directory(), resources / "specs");
    ASSERT_TRUE(chosen->load(u"ls"));
}

TEST(InMemorySpecProvider, AddsReplaceInPlaceAndFallBack)
{
    auto fallback = std::make_shared<InMemorySpecProvider>();
    fallback->addJson(spec("b")).addJson(spec("a")).addJson(R"({"name": "c", "description": "behind"})");
    InMemorySpecProvider provider(fallback);
    provider.addJson(R"({"name": "a", "description": "one"})").addJson(R"({"name": ["a", "z"], "description": "two"})");
    EXPECT_EQ(provider.load(u"a")->description, u"two");
    EXPECT_EQ(provider.names(), (std::vector<Text>{u"a", u"b", u"c"}));
    EXPECT_TRUE(provider.exists(u"c"));
    EXPECT_EQ(provider.load(u"c")->description, u"behind");
    EXPECT_FALSE(provider.exists(u"z"));
    provider.addJson("[1]");
    EXPECT_TRUE(provider.exists(u""));
    EXPECT_TRUE(provider.load(u"")->names.empty());
}
