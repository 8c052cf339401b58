// Reading JSON documents of several shapes beside three outside references, in one run: a large
// vault-like document (about 23 MB: thousands of nested records with escapes and non-ASCII
// text) in the form our writer stores it (pure ASCII, \u escapes) and in the form other writers
// make (raw UTF-8); records nested 40 to 62 levels deep (20 MB); long strings of raw UTF-8 in
// mixed scripts (2 to 64 KiB each); small numbers; strings thick with escapes; a mix of
// those; records nested to the reader's limit of 64 levels (20 MB); and wide rows of 50 to 500
// members (16 MB); and, at each size from a kilobyte to a hundred megabytes, a social feed's
// records (a 40-member user object, CJK text, 18-digit ids, nulls) and dense chains 60 levels
// deep. The references are simdjson (Debian's libsimdjson-dev: its DOM parser, reused between
// documents as its guide recommends, on a padded copy made once) and nlohmann::ordered_json
// (nlohmann-json3-dev, the order-keeping variant, as our objects keep order), and RapidJSON
// (rapidjson-dev: its DOM with the default flags, a document made for each read). Each document is
// read warmed (repeated in this process, our tree freed inside the clock) and, for the first
// parse of a process, each engine in a fresh process of its own that reads the document from a
// file and times its first parse and then its warmed ones. The AI layer's value, read by the
// same lexer under its own rules, is timed warmed too, and the vault is written by us and by
// nlohmann. Every engine reads each shape once a round, the rounds interleaved, so a busy
// machine slows all of them alike; each figure is the median of the rounds with their lowest
// and highest beside it, with the machine's load. Our reader is timed twice: reading a text it
// is lent (the way most callers read) and reading one it is given (parseTaking, the way the vault
// is opened), a copy of the text made outside the clock for each read. OSTREL_BENCH_ROUNDS sets the rounds;
// OSTREL_BENCH_OURS_ONLY=1 leaves out the references (for counting instructions under
// callgrind); OSTREL_BENCH_SHAPES=deep,numbers,records,chains,... reads only those shapes. The
// memory of each engine's tree is measured once, in a fresh process that holds it (the process's
// resident memory added by the read, over the text's size); OSTREL_BENCH_TREE_PARTS=1 also has
// that process say how much of ours is the block pool's and how much the heap's.

#include "OstrelAI/Json/JSON.h"
#include "OstrelData/JSONValue.h"

#include "OstrelPlatform/BlockPool.h"
#include "Summary.h"

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

using ostrel::bench::envNumber;
using ostrel::bench::machineLoad;
using ostrel::bench::Spread;
using ostrel::data::Guid;
using ostrel::data::JSONObject;
using ostrel::data::JSONValue;
using ostrel::data::Timestamp;

namespace {

using Clock = std::chrono::steady_clock;

const char* const Words[] = {"prod", "db", "cluster", "caf\xC3\xA9", "\xE6\x9D\xB1\xE4\xBA\xAC", "M\xC3\xBCnchen",
                             "edge \"west\"", "line\nbreak", "tab\there", "back\\slash", "\xF0\x9F\x9A\x80 launch",
                             "a+b<c>", "\xD0\xA1\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80"};

std::string phrase(std::mt19937& random, int words)
{
    std::string text;
    for (int i = 0; i < words; ++i) {
        if (i)
            text += ' ';
        text += Words[random() % std::size(Words)];
    }
    return text;
}

Guid guid(std::mt19937& random)
{
    std::array<uint8_t, 16> bytes{};
    for (auto& b : bytes)
        b = static_cast<uint8_t>(random());
    return Guid(bytes);
}

JSONValue client(std::mt19937& random, int index)
{
    JSONObject options;
    options.put("auth", "key");
    options.put("keepalive", 30);
    options.put("proxy_type", "none");
    options.put("proxy_port", 1080);
    options.put("startup_command", "cd /srv/" + phrase(random, 2) + " && exec $SHELL -l");
    JSONValue::Array tunnels;
    for (int t = 0; t < 3; ++t)
        tunnels.push_back(JSONValue::obj({{"kind", "local"}, {"bind_host", "127.0.0.1"},
                                          {"bind_port", 8000 + t}, {"target_host", "10.0.0." + std::to_string(t)},
                                          {"target_port", 5432}, {"auto_start", t == 0}}));
    options.put("tunnels", JSONValue(std::move(tunnels)));
    options.put("elevation_start", Timestamp(Timestamp::unixEpochTicks + int64_t(index) * 97'000'000'001, 120));
    options.put("ratio", 0.25 + index);

    JSONObject row;
    row.put("id", guid(random));
    row.put("org_id", guid(random));
    row.put("name", phrase(random, 3));
    row.put("protocol", "ssh");
    row.put("host", "host-" + std::to_string(index) + ".example.internal");
    row.put("port", 22 + index % 3);
    row.put("username", "deploy");
    row.put("options", JSONValue(std::move(options)));
    row.put("color", "#A1B2C3");
    row.put("ai_allowed", index % 2 == 0);
    row.put("sort", index);
    row.put("notes", phrase(random, 12));
    return JSONValue(std::move(row));
}

JSONValue historyRow(std::mt19937& random, int index)
{
    return JSONValue::obj({{"id", index}, {"client_id", guid(random).description()},
                           {"command", "grep -R \"" + phrase(random, 2) + "\" /var/log | tail -n 50"},
                           {"exit_code", index % 5 == 0 ? JSONValue(1) : JSONValue(0)},
                           {"at", Timestamp(Timestamp::unixEpochTicks + int64_t(index) * 12'345'678'901, 0)}});
}

// The document as our writer makes it (pure ASCII, \u escapes), the form the vault stores.
std::string asciiDocument()
{
    std::mt19937 random(42);
    JSONValue::Array clients;
    JSONValue::Array history;
    for (int i = 0; i < 13'000; ++i)
        clients.push_back(client(random, i));
    for (int i = 0; i < 32'000; ++i)
        history.push_back(historyRow(random, i));
    return JSONValue::obj({{"version", 3}, {"clients", JSONValue(std::move(clients))},
                           {"history", JSONValue(std::move(history))}})
        .text();
}

// The shapes other than the vault: each a top-level array of items, to about `bytes`.
const char* const Scripts[] = {
    "caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9",                                      // Latin
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80",        // Cyrillic
    "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1",                  // Greek
    "\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD \xE6\xB8\x8B\xE8\xB0\xB7\xE5\x8C\xBA",          // Han
    "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",          // Devanagari
    "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5",          // Thai
    "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7",                                          // Arabic
    "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",                                              // Hangul
    "\xF0\x9F\x9A\x80\xF0\x9F\x98\x80 ok",                                               // emoji
    "server-01 /var/log",                                                                // ASCII
};

void deepItem(std::mt19937& random, std::string& out)
{
    const int depth = 40 + static_cast<int>(random() % 23);   // 40 to 62 levels under the top
    std::string closers;
    for (int level = 1; level < depth; ++level) {
        if (level % 5 == 0) {
            out += "[" + std::to_string(level) + ",";
            closers += ']';
        } else {
            out += "{\"level\":" + std::to_string(level) + ",\"tag\":\"t" + std::to_string(random() % 100)
                   + "\",\"next\":";
            closers += '}';
        }
    }
    out += "{\"leaf\":true,\"name\":\"end\"}";
    out.append(closers.rbegin(), closers.rend());
}

// Records nested to the reader's limit: the leaf's members are 64 levels under the top.
void deepestItem(std::mt19937& random, std::string& out)
{
    std::string closers;
    for (int level = 1; level < 63; ++level) {
        if (level % 5 == 0) {
            out += "[" + std::to_string(level) + ",";
            closers += ']';
        } else {
            out += "{\"level\":" + std::to_string(level) + ",\"tag\":\"t" + std::to_string(random() % 100)
                   + "\",\"next\":";
            closers += '}';
        }
    }
    out += "{\"leaf\":true,\"name\":\"end\"}";
    out.append(closers.rbegin(), closers.rend());
}

// A wide row: 50 to 500 members with names as tables and settings have them (a few past the
// short-string size), and values of each kind.
void wideItem(std::mt19937& random, std::string& out)
{
    static const char* const Names[] = {"id", "name", "created_at", "updated_at", "owner_id", "display_name",
                                        "description_text", "enabled", "port", "retry_count",
                                        "last_connected_at_utc", "tags", "weight", "x", "kind"};
    const int members = 50 + static_cast<int>(random() % 451);
    out += '{';
    for (int i = 0; i < members; ++i) {
        if (i)
            out += ',';
        out += '"';
        out += Names[static_cast<size_t>(i) % std::size(Names)];
        out += '_' + std::to_string(i) + "\":";
        switch (random() % 6) {
        case 0: out += std::to_string(random() % 100000); break;
        case 1: out += std::to_string(static_cast<int>(random() % 2000) - 1000) + "." + std::to_string(random() % 1000); break;
        case 2: out += random() % 2 ? "true" : "false"; break;
        case 3: out += "null"; break;
        case 4: out += "\"v" + std::to_string(random() % 1000) + "\""; break;
        default: out += "\"" + std::string(Names[random() % std::size(Names)]) + " of " + std::to_string(random()) + "\""; break;
        }
    }
    out += '}';
}

void longTextItem(std::mt19937& random, std::string& out)
{
    const size_t length = 2048 + random() % (62 * 1024);
    out += "{\"id\":" + std::to_string(random() % 100000) + ",\"text\":\"";
    const size_t start = out.size();
    while (out.size() - start < length) {
        out += Scripts[random() % std::size(Scripts)];
        out += random() % 8 ? " " : ", ";
    }
    out += "\"}";
}

void numbersItem(std::mt19937& random, std::string& out)
{
    out += '[';
    for (int i = 0; i < 16; ++i) {
        if (i)
            out += ',';
        const uint32_t pick = random();
        if (pick % 4 == 0)
            out += std::to_string(static_cast<int>(pick % 2000) - 1000) + "." + std::to_string(pick % 100);
        else
            out += std::to_string(pick % 1000);
    }
    out += ']';
}

void escapedItem(std::mt19937& random, std::string& out)
{
    static const char* const Pieces[] = {"line\\nbreak", "say \\\"hi\\\"", "C:\\\\dir\\\\file", "tab\\there",
                                         "caf\\u00e9", "\\ud83d\\ude80 go", "\\u6771\\u4eac", "a\\/b",
                                         "cr\\r\\n", "plain words"};
    out += '"';
    const int count = 4 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) {
        if (i)
            out += ' ';
        out += Pieces[random() % std::size(Pieces)];
    }
    out += '"';
}


// Records as a social feed's search answer has them: each a post with an 18-digit id (as a
// number and as its text), CJK text with a few escapes, nulls, a small entities object and a
// user object of 40 members.
const char* const CjkWords[] = {
    "\xE4\xBB\x8A\xE6\x97\xA5", "\xE3\x81\xAF", "\xE6\x9D\xB1\xE4\xBA\xAC", "\xE3\x81\xA7\xE3\x81\x99",
    "\xE5\xA4\xA9\xE6\xB0\x97", "\xE3\x81\x8C", "\xE8\x89\xAF\xE3\x81\x84", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88",
    "\xE4\xB8\xAD\xE6\x96\x87", "\xE6\x8A\x95\xE7\xA8\xBF", "\xE3\x80\x82", "\xE3\x80\x81",
    "\xEC\x95\x88\xEB\x85\x95", "\xE5\x86\x99\xE7\x9C\x9F",
};

std::string cjk(std::mt19937& random, int words)
{
    std::string text;
    for (int i = 0; i < words; ++i)
        text += CjkWords[random() % std::size(CjkWords)];
    return text;
}

std::string bigId(std::mt19937& random)
{
    std::string digits = std::to_string(1 + random() % 9);
    while (digits.size() < 18)
        digits += static_cast<char>('0' + random() % 10);
    return digits;
}

void userObject(std::mt19937& random, std::string& out)
{
    const std::string id = std::to_string(100000000 + random() % 900000000);
    const std::string screen = "user_" + std::to_string(random() % 100000);
    const auto flag = [&random] { return random() % 2 ? "true" : "false"; };
    const auto count = [&random] { return std::to_string(random() % 100000); };
    const auto color = [&random] {
        char text[8];
        std::snprintf(text, sizeof text, "%06X", static_cast<unsigned>(random() % 0x1000000));
        return std::string(text);
    };
    out += "{\"id\":" + id + ",\"id_str\":\"" + id + "\",\"name\":\"" + cjk(random, 2) + "\",\"screen_name\":\"" + screen
           + "\",\"location\":\"" + cjk(random, 1) + "\",\"description\":\"" + cjk(random, 12)
           + "\\n" + cjk(random, 4) + "\",\"url\":null,\"entities\":{\"description\":{\"urls\":[]}},\"protected\":"
           + flag() + ",\"followers_count\":" + count() + ",\"friends_count\":" + count() + ",\"listed_count\":"
           + count() + ",\"created_at\":\"Sun Aug 31 00:29:15 +0000 2014\",\"favourites_count\":" + count()
           + ",\"utc_offset\":null,\"time_zone\":null,\"geo_enabled\":" + flag() + ",\"verified\":false,\"statuses_count\":"
           + count() + ",\"lang\":\"ja\",\"contributors_enabled\":false,\"is_translator\":false,\"is_translation_enabled\":false"
           + ",\"profile_background_color\":\"" + color() + "\",\"profile_background_image_url\":\"http:\\/\\/abs.example.com\\/images\\/themes\\/theme1\\/bg.png\""
           + ",\"profile_background_image_url_https\":\"https:\\/\\/abs.example.com\\/images\\/themes\\/theme1\\/bg.png\""
           + ",\"profile_background_tile\":false,\"profile_image_url\":\"http:\\/\\/pbs.example.com\\/profile_images\\/" + id
           + "\\/normal.jpeg\",\"profile_image_url_https\":\"https:\\/\\/pbs.example.com\\/profile_images\\/" + id
           + "\\/normal.jpeg\",\"profile_banner_url\":\"https:\\/\\/pbs.example.com\\/profile_banners\\/" + id
           + "\\/1409413755\",\"profile_link_color\":\"" + color() + "\",\"profile_sidebar_border_color\":\"" + color()
           + "\",\"profile_sidebar_fill_color\":\"" + color() + "\",\"profile_text_color\":\"" + color()
           + "\",\"profile_use_background_image\":true,\"default_profile\":" + flag() + ",\"default_profile_image\":false"
           + ",\"following\":false,\"follow_request_sent\":false,\"notifications\":false}";
}

void recordItem(std::mt19937& random, std::string& out)
{
    const std::string id = bigId(random);
    const std::string mentioned = std::to_string(100000000 + random() % 900000000);
    out += "{\"metadata\":{\"result_type\":\"recent\",\"iso_language_code\":\"ja\"},\"created_at\":\"Sun Aug 31 00:29:15 +0000 2014\""
           ",\"id\":" + id + ",\"id_str\":\"" + id + "\",\"text\":\"@user_" + std::to_string(random() % 1000) + " "
           + cjk(random, 10) + "\\n" + cjk(random, 6) + " http:\\/\\/t.co\\/" + std::to_string(random()) + "\""
           ",\"source\":\"<a href=\\\"http:\\/\\/example.com\\/app\\\" rel=\\\"nofollow\\\">Example for iPhone<\\/a>\""
           ",\"truncated\":false,\"in_reply_to_status_id\":" + (random() % 2 ? bigId(random) : std::string("null"))
           + ",\"in_reply_to_status_id_str\":null,\"in_reply_to_user_id\":null,\"in_reply_to_user_id_str\":null"
           ",\"in_reply_to_screen_name\":null,\"user\":";
    userObject(random, out);
    out += ",\"geo\":null,\"coordinates\":null,\"place\":null,\"contributors\":null,\"retweet_count\":"
           + std::to_string(random() % 1000) + ",\"favorite_count\":" + std::to_string(random() % 1000)
           + ",\"entities\":{\"hashtags\":[],\"symbols\":[],\"urls\":[],\"user_mentions\":[{\"screen_name\":\"user_"
           + std::to_string(random() % 1000) + "\",\"name\":\"" + cjk(random, 2) + "\",\"id\":" + mentioned
           + ",\"id_str\":\"" + mentioned + "\",\"indices\":[0,12]}]},\"favorited\":false,\"retweeted\":false"
           ",\"possibly_sensitive\":null,\"lang\":\"ja\"}";
}

// The records of a feed's answer, to about `bytes`, in the object the answer wraps them in.
std::string recordsDocument(size_t bytes, unsigned seed)
{
    std::mt19937 random(seed);
    std::string out = "{\"statuses\":[";
    for (size_t i = 0; out.size() < bytes; ++i) {
        if (i)
            out += ',';
        recordItem(random, out);
    }
    return out + "],\"search_metadata\":{\"completed_in\":0.087,\"max_id\":505874924095815681,\"count\":100,\"since_id\":0}}";
}

// A dense chain 60 levels deep: objects of one short key and arrays of one item by turns, with
// a number at the end; the top-level array holding the chains makes it 61.
void chainItem(std::mt19937& random, std::string& out)
{
    for (int level = 0; level < 60; ++level)
        out += level % 2 ? "[" : "{\"a\":";
    out += std::to_string(random() % 1000);
    for (int level = 59; level >= 0; --level)
        out += level % 2 ? ']' : '}';
}

using ItemMaker = void (*)(std::mt19937&, std::string&);

std::string arrayOf(std::initializer_list<ItemMaker> makers, size_t bytes, unsigned seed)
{
    std::mt19937 random(seed);
    std::string out = "[";
    for (size_t i = 0; out.size() < bytes; ++i) {
        if (i)
            out += ',';
        makers.begin()[i % makers.size()](random, out);
    }
    return out + "]";
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// One engine's read, and what must be done before each outside the clock (a copy of the text
// for a reader that takes it).
struct Reader {
    std::function<void()> call;
    std::function<void()> prepare;
};

// Seconds one call takes: repeated until a quarter second has passed, so a fast reference is
// timed over as many calls as a slow one needs for a steady figure.
double timePerCall(const Reader& read)
{
    if (read.prepare)
        read.prepare();
    read.call();   // warm: the first call pays for pages the others find mapped
    size_t calls = 0;
    if (read.prepare) {
        double spent = 0;
        do {
            read.prepare();
            const auto start = Clock::now();
            read.call();
            spent += seconds(start);
            ++calls;
        } while (spent < 0.25);
        return spent / static_cast<double>(calls);
    }
    const auto start = Clock::now();
    do {
        read.call();
        ++calls;
    } while (seconds(start) < 0.25);
    return seconds(start) / static_cast<double>(calls);
}

struct Form {
    Form(std::string name, std::string text) : name(std::move(name)), text(std::move(text)), padded(this->text) {}
    std::string name;
    std::string text;
    simdjson::padded_string padded;
    std::string file;   // where a fresh process reads it from
};

template <class T> void keep(T&& value)
{
    asm volatile("" : : "g"(&value) : "memory");
}

// One engine's read of `form`, the tree freed inside the call; `given` is the copy of the text
// that the taking reader is given.
Reader reader(const std::string& engine, const Form& form, simdjson::dom::parser& parser, std::string& given)
{
    if (engine == "data")
        return {[&form] { keep(JSONValue::parse(form.text)); }, {}};
    if (engine == "taking")
        return {[&given] { keep(JSONValue::parseTaking(std::move(given))); }, [&form, &given] { given = form.text; }};
    if (engine == "ai")
        return {[&form] { keep(ostrel::ai::JSON::parse(form.text)); }, {}};
    if (engine == "rapidjson")
        return {[&form] {
                    rapidjson::Document document;
                    document.Parse(form.text.data(), form.text.size());
                    if (document.HasParseError())
                        std::abort();
                    keep(document);
                },
                {}};
    if (engine == "simdjson")
        return {[&form, &parser] {
                    simdjson::dom::element root;
                    if (parser.parse(form.padded).get(root) != simdjson::SUCCESS)
                        std::abort();
                    keep(root);
                },
                {}};
    return {[&form] { keep(nlohmann::ordered_json::parse(form.text)); }, {}};
}

// The fresh process: the first read of the document in this process, then warmed ones, in MB/s.
int firstRead(const char* file, const std::string& engine)
{
    // glibc maps a large block of its own and unmaps it when freed, until the first such free,
    // which raises its threshold past that block's size: from then on a block that size comes
    // from the heap, which keeps it. The text given to the taking reader, freed with its tree
    // inside the clock, was thus unmapped (1.2-1.5 ms for 16 MB here) in the first read only,
    // and never in the warmed ones they are compared with. Held at glibc's starting value, every
    // read's text is a mapping of its own, as the first's is (and as a vault's is when opened).
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    std::string text;
    if (FILE* in = std::fopen(file, "rb")) {
        char buffer[1 << 16];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
            text.append(buffer, n);
        std::fclose(in);
    }
    const Form form("file", std::move(text));
    simdjson::dom::parser parser;
    std::string given;
    const Reader read = reader(engine, form, parser, given);
    const double mb = static_cast<double>(form.text.size()) / 1e6;
    if (read.prepare)
        read.prepare();
    const auto start = Clock::now();
    read.call();
    const double first = mb / seconds(start);
    std::printf("%f %f\n", first, mb / timePerCall(read));
    return 0;
}

long residentBytes()
{
    long size = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// The fresh process that measures a tree: the memory the first read of the document adds to the
// process while its tree is held, over the text's size.
int treeMemory(const char* file, const std::string& engine)
{
    std::string text;
    if (FILE* in = std::fopen(file, "rb")) {
        char buffer[1 << 16];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
            text.append(buffer, n);
        std::fclose(in);
    }
    const double size = static_cast<double>(text.size());
    std::optional<JSONValue> ours;
    std::optional<rapidjson::Document> rapid;
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    std::optional<simdjson::padded_string> padded;
    if (engine == "simdjson")
        padded.emplace(text);
    if (engine == "taking")
        text.reserve(text.size());   // the text stays where it is, held by the tree
    const long before = residentBytes();
    if (engine == "data")
        ours.emplace(JSONValue::parse(text));
    else if (engine == "taking")
        ours.emplace(JSONValue::parseTaking(std::move(text)));
    else if (engine == "rapidjson")
        rapid.emplace().Parse(text.data(), text.size());
    else if (parser.parse(*padded).get(root) != simdjson::SUCCESS)
        return 1;
    std::printf("%f\n", static_cast<double>(residentBytes() - before) / size);
    if (envNumber("OSTREL_BENCH_TREE_PARTS", 0) != 0) {
        const struct mallinfo2 heap = mallinfo2();
        std::fprintf(stderr, "pool %.2f heap in use %.2f heap arena %.2f\n",
                     static_cast<double>(ostrel::platform::BlockPool::mappedBytes()) / size,
                     static_cast<double>(heap.uordblks) / size, static_cast<double>(heap.arena) / size);
    }
    return 0;
}

double treeInFreshProcess(const std::string& self, const std::string& file, const std::string& engine)
{
    const std::string command = "'" + self + "' --memory '" + file + "' " + engine;
    double ratio = 0;
    if (FILE* child = popen(command.c_str(), "r")) {
        if (std::fscanf(child, "%lf", &ratio) != 1)
            ratio = 0;
        pclose(child);
    }
    return ratio;
}

struct FreshFigures {
    double first = 0, warm = 0;
};

FreshFigures inFreshProcess(const std::string& self, const Form& form, const std::string& engine)
{
    const std::string command = "'" + self + "' --first '" + form.file + "' " + engine;
    FreshFigures figures;
    if (FILE* child = popen(command.c_str(), "r")) {
        if (std::fscanf(child, "%lf %lf", &figures.first, &figures.warm) != 2)
            figures = {};
        pclose(child);
    }
    if (figures.first <= 0) {
        std::fprintf(stderr, "the fresh process for %s, %s gave no figures\n", form.name.c_str(), engine.c_str());
        std::exit(1);
    }
    return figures;
}

struct Figures {
    Spread ours, taking, ai, simdjson, nlohmann, oursOverSimdjson, takingOverSimdjson, oursOverNlohmann, aiOverSimdjson;
    Spread rapidjson, oursOverRapidjson, takingOverRapidjson, firstRapidjson, firstOverRapidjson;
    double treeOurs = 0, treeTaking = 0, treeRapidjson = 0, treeSimdjson = 0;
    Spread firstOurs, firstTaking, firstSimdjson, firstNlohmann, firstOverSimdjson, firstTakingOverSimdjson,
        firstOverNlohmann, warmOverFirst, takingWarmOverFirst, simdjsonWarmOverFirst;
};

bool wanted(const std::string& name)
{
    const char* only = std::getenv("OSTREL_BENCH_SHAPES");
    if (!only || !*only)
        return true;
    const std::string list = "," + std::string(only) + ",";
    const std::string key = name.substr(0, name.find(' '));
    return list.find("," + key + ",") != std::string::npos;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string_view(argv[1]) == "--first")
        return firstRead(argv[2], argv[3]);
    if (argc == 4 && std::string_view(argv[1]) == "--memory")
        return treeMemory(argv[2], argv[3]);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const size_t rounds = std::max<size_t>(envNumber("OSTREL_BENCH_ROUNDS", 5), 1);
    const bool oursOnly = envNumber("OSTREL_BENCH_OURS_ONLY", 0) != 0;
    constexpr size_t MB = 1'000'000;
    std::vector<Form> forms;
    forms.reserve(21);
    {
        std::string vault = asciiDocument();
        std::string utf8 = nlohmann::ordered_json::parse(vault).dump();
        const std::pair<const char*, std::function<std::string()>> shapes[] = {
            {"vault ASCII", [&] { return std::move(vault); }},
            {"vault UTF-8", [&] { return std::move(utf8); }},
            {"deep 40-62", [] { return arrayOf({deepItem}, 20 * MB, 7); }},
            {"long UTF-8", [] { return arrayOf({longTextItem}, 16 * MB, 8); }},
            {"numbers", [] { return arrayOf({numbersItem}, 16 * MB, 9); }},
            {"escaped", [] { return arrayOf({escapedItem}, 16 * MB, 10); }},
            {"mix", [] { return arrayOf({deepItem, longTextItem, numbersItem, escapedItem}, 16 * MB, 11); }},
            {"deepest 64", [] { return arrayOf({deepestItem}, 20 * MB, 12); }},
            {"wide 50-500", [] { return arrayOf({wideItem}, 16 * MB, 13); }},
        };
        for (const auto& [name, make] : shapes)
            if (wanted(name))
                forms.emplace_back(name, make());
        // Feed records and dense chains from a kilobyte to a hundred megabytes, each size a tenth of the next.
        const auto sized = [](const char* shape, const std::string& text) {
            const double size = static_cast<double>(text.size());
            char name[64];
            if (size < 1e6)
                std::snprintf(name, sizeof name, "%s %.0fK", shape, size / 1e3);
            else
                std::snprintf(name, sizeof name, "%s %.0fM", shape, size / 1e6);
            return std::string(name);
        };
        for (size_t bytes = 1000; bytes <= 100 * MB; bytes *= 10) {
            if (wanted("records")) {
                std::string text = recordsDocument(bytes, 14);
                forms.emplace_back(sized("records", text), std::move(text));
            }
            if (wanted("chains")) {
                std::string text = arrayOf({chainItem}, bytes, 15);
                forms.emplace_back(sized("chains", text), std::move(text));
            }
        }
    }
    // --write FOLDER: the documents only, for profiling a fresh process's read by hand.
    const bool writeOnly = argc == 3 && std::string_view(argv[1]) == "--write";
    const auto folder = writeOnly ? std::filesystem::path(argv[2])
                                  : std::filesystem::temp_directory_path() / ("ostrel-data-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    for (size_t i = 0; i < forms.size(); ++i) {
        forms[i].file = (folder / ("shape-" + std::to_string(i) + ".json")).string();
        std::ofstream(forms[i].file, std::ios::binary) << forms[i].text;
    }
    for (const Form& form : forms)
        std::printf("%-12s %zu bytes\n", form.name.c_str(), form.text.size());
    if (writeOnly)
        return 0;
    std::printf("%zu rounds; simdjson %d.%d.%d, implementation %s\n", rounds, simdjson::SIMDJSON_VERSION_MAJOR,
                simdjson::SIMDJSON_VERSION_MINOR, simdjson::SIMDJSON_VERSION_REVISION,
                simdjson::get_active_implementation()->name().c_str());
    std::printf("machine load at the start: %s\n", machineLoad().c_str());
    std::fflush(stdout);

    simdjson::dom::parser parser;
    std::string given;
    std::vector<Figures> read(forms.size());
    Spread writeOurs, writeNlohmann, writeRatio;
    const bool vaultRead = !forms.empty() && forms[0].name == "vault ASCII";
    const JSONValue written = vaultRead ? JSONValue::parse(forms[0].text) : JSONValue();
    const auto writtenReference = vaultRead ? nlohmann::ordered_json::parse(forms[0].text) : nlohmann::ordered_json();
    for (size_t round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < forms.size(); ++i) {
            const Form& form = forms[i];
            const double mb = static_cast<double>(form.text.size()) / 1e6;
            Figures& f = read[i];
            const double ours = mb / timePerCall(reader("data", form, parser, given));
            const double taking = mb / timePerCall(reader("taking", form, parser, given));
            const double ai = mb / timePerCall(reader("ai", form, parser, given));
            const FreshFigures fresh = inFreshProcess(self, form, "data");
            const FreshFigures freshTaking = inFreshProcess(self, form, "taking");
            f.ours.values.push_back(ours);
            f.taking.values.push_back(taking);
            f.ai.values.push_back(ai);
            f.firstOurs.values.push_back(fresh.first);
            f.firstTaking.values.push_back(freshTaking.first);
            f.warmOverFirst.values.push_back(fresh.warm / fresh.first);
            f.takingWarmOverFirst.values.push_back(freshTaking.warm / freshTaking.first);
            if (oursOnly)
                continue;
            const double simd = mb / timePerCall(reader("simdjson", form, parser, given));
            const double nlohmann = mb / timePerCall(reader("nlohmann", form, parser, given));
            const FreshFigures freshSimd = inFreshProcess(self, form, "simdjson");
            const FreshFigures freshNlohmann = inFreshProcess(self, form, "nlohmann");
            f.simdjson.values.push_back(simd);
            f.nlohmann.values.push_back(nlohmann);
            f.oursOverSimdjson.values.push_back(ours / simd);
            f.takingOverSimdjson.values.push_back(taking / simd);
            f.oursOverNlohmann.values.push_back(ours / nlohmann);
            f.aiOverSimdjson.values.push_back(ai / simd);
            f.firstSimdjson.values.push_back(freshSimd.first);
            f.firstNlohmann.values.push_back(freshNlohmann.first);
            f.firstOverSimdjson.values.push_back(fresh.first / freshSimd.first);
            f.firstTakingOverSimdjson.values.push_back(freshTaking.first / freshSimd.first);
            f.firstOverNlohmann.values.push_back(fresh.first / freshNlohmann.first);
            f.simdjsonWarmOverFirst.values.push_back(freshSimd.warm / freshSimd.first);
            const double rapid = mb / timePerCall(reader("rapidjson", form, parser, given));
            const FreshFigures freshRapid = inFreshProcess(self, form, "rapidjson");
            f.rapidjson.values.push_back(rapid);
            f.oursOverRapidjson.values.push_back(ours / rapid);
            f.takingOverRapidjson.values.push_back(taking / rapid);
            f.firstRapidjson.values.push_back(freshRapid.first);
            f.firstOverRapidjson.values.push_back(fresh.first / freshRapid.first);
        }
        if (vaultRead) {
            const double mb = static_cast<double>(forms[0].text.size()) / 1e6;
            writeOurs.values.push_back(mb / timePerCall({[&] { keep(written.text()); }, {}}));
            if (!oursOnly) {
                const double reference = mb / timePerCall({[&] { keep(writtenReference.dump(-1, ' ', true)); }, {}});
                writeNlohmann.values.push_back(reference);
                writeRatio.values.push_back(writeOurs.values.back() / reference);
            }
        }
        std::printf("round %zu of %zu done, load %s\n", round + 1, rounds, machineLoad().c_str());
        std::fflush(stdout);
    }
    for (size_t i = 0; i < forms.size(); ++i) {
        read[i].treeOurs = treeInFreshProcess(self, forms[i].file, "data");
        read[i].treeTaking = treeInFreshProcess(self, forms[i].file, "taking");
        if (!oursOnly) {
            read[i].treeRapidjson = treeInFreshProcess(self, forms[i].file, "rapidjson");
            read[i].treeSimdjson = treeInFreshProcess(self, forms[i].file, "simdjson");
        }
    }
    std::filesystem::remove_all(folder);

    std::printf("\nwarmed reads, MB/s and ratios: median of the rounds (lowest-highest)\n");
    std::printf("%-12s %-20s %-20s %-20s %-20s %-20s %-18s %-18s %-18s\n", "read", "data MB/s", "taking MB/s",
                "AI MB/s", "simdjson MB/s", "nlohmann MB/s", "data x simdjson", "taking x simdjson", "data x nlohmann");
    for (size_t i = 0; i < forms.size(); ++i) {
        const Figures& f = read[i];
        std::printf("%-12s %-20s %-20s %-20s %-20s %-20s %-18s %-18s %-18s\n", forms[i].name.c_str(),
                    f.ours.text("%.0f").c_str(), f.taking.text("%.0f").c_str(), f.ai.text("%.0f").c_str(),
                    f.simdjson.text("%.0f").c_str(), f.nlohmann.text("%.0f").c_str(),
                    f.oursOverSimdjson.text("%.2f").c_str(), f.takingOverSimdjson.text("%.2f").c_str(),
                    f.oursOverNlohmann.text("%.2f").c_str());
    }
    if (vaultRead)
        std::printf("%-12s %-20s %-20s %-20s %-20s %-20s %-18s %-18s %-18s\n", "write ASCII",
                    writeOurs.text("%.0f").c_str(), "-", "-", "-", writeNlohmann.text("%.0f").c_str(), "-", "-",
                    writeRatio.text("%.2f").c_str());
    std::printf("\nbeside RapidJSON (its DOM, default flags), warmed and first; the memory a first read adds while its"
                " tree is held, over the text's size\n");
    std::printf("%-12s %-20s %-18s %-18s %-20s %-18s %-10s %-10s %-10s %-10s\n", "read", "rapidjson MB/s",
                "data x rapidjson", "taking x rapidjson", "first rapidjson", "first data x rj", "tree data", "taking",
                "rapidjson", "simdjson");
    for (size_t i = 0; i < forms.size(); ++i) {
        const Figures& f = read[i];
        std::printf("%-12s %-20s %-18s %-18s %-20s %-18s %-10.2f %-10.2f %-10.2f %-10.2f\n", forms[i].name.c_str(),
                    f.rapidjson.text("%.0f").c_str(), f.oursOverRapidjson.text("%.2f").c_str(),
                    f.takingOverRapidjson.text("%.2f").c_str(), f.firstRapidjson.text("%.0f").c_str(),
                    f.firstOverRapidjson.text("%.2f").c_str(), f.treeOurs, f.treeTaking, f.treeRapidjson,
                    f.treeSimdjson);
    }
    std::printf("\nfirst read in a fresh process, MB/s and ratios\n");
    // simdjson's own warm over first: what a first read costs this machine in fresh memory.
    std::printf("%-12s %-20s %-20s %-20s %-20s %-18s %-18s %-18s %-20s %-20s %-20s\n", "read", "data MB/s",
                "taking MB/s", "simdjson MB/s", "nlohmann MB/s", "data x simdjson", "taking x simdjson",
                "data x nlohmann", "data warm / first", "taking warm / first", "simdjson warm / first");
    for (size_t i = 0; i < forms.size(); ++i) {
        const Figures& f = read[i];
        std::printf("%-12s %-20s %-20s %-20s %-20s %-18s %-18s %-18s %-20s %-20s %-20s\n", forms[i].name.c_str(),
                    f.firstOurs.text("%.0f").c_str(), f.firstTaking.text("%.0f").c_str(),
                    f.firstSimdjson.text("%.0f").c_str(), f.firstNlohmann.text("%.0f").c_str(),
                    f.firstOverSimdjson.text("%.2f").c_str(), f.firstTakingOverSimdjson.text("%.2f").c_str(),
                    f.firstOverNlohmann.text("%.2f").c_str(), f.warmOverFirst.text("%.2f").c_str(),
                    f.takingWarmOverFirst.text("%.2f").c_str(), f.simdjsonWarmOverFirst.text("%.2f").c_str());
    }
    for (size_t i = 0; i < forms.size(); ++i) {
        const Figures& f = read[i];
        const std::string what = "JSON read, " + forms[i].name;
        if (f.oursOverSimdjson.empty())
            continue;
        ostrel::bench::summaryLine(what + " " + f.oursOverSimdjson.text("%.2g"), "simdjson", f.oursOverSimdjson.median());
        ostrel::bench::summaryLine(what + ", first " + f.firstOverSimdjson.text("%.2g"), "simdjson, first",
                                   f.firstOverSimdjson.median());
        ostrel::bench::summaryLine(what + ", text given " + f.takingOverSimdjson.text("%.2g"), "simdjson",
                                   f.takingOverSimdjson.median());
        ostrel::bench::summaryLine(what + ", text given, first " + f.firstTakingOverSimdjson.text("%.2g"),
                                   "simdjson, first", f.firstTakingOverSimdjson.median());
        ostrel::bench::summaryLine(what + " " + f.oursOverNlohmann.text("%.2g"), "nlohmann::ordered_json",
                                   f.oursOverNlohmann.median());
        ostrel::bench::summaryLine(what + ", AI value " + f.aiOverSimdjson.text("%.2g"), "simdjson",
                                   f.aiOverSimdjson.median());
        ostrel::bench::summaryLine(what + " " + f.oursOverRapidjson.text("%.2g"), "RapidJSON",
                                   f.oursOverRapidjson.median());
        ostrel::bench::summaryLine(what + ", first " + f.firstOverRapidjson.text("%.2g"), "RapidJSON, first",
                                   f.firstOverRapidjson.median());
    }
    if (!writeRatio.empty())
        ostrel::bench::summaryLine("JSON write, vault ASCII " + writeRatio.text("%.2g"), "nlohmann::ordered_json",
                                   writeRatio.median());
    std::printf("machine load at the end: %s\n", machineLoad().c_str());
    return 0;
}
