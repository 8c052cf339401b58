#include "OstrelAppCore/Team/TeamDevicePoller.h"

#include "OstrelAppCore/Team/TeamCrypto.h"
#include "OstrelAppCore/Team/TeamPins.h"
#include "OstrelAppCore/Team/TeamRecordingPump.h"
#include "OstrelAppCore/Team/TeamWipe.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"
#include "OstrelSecurity/LocalStore.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace ostrel::core {

using data::Guid;
using data::JSONObject;
using data::JSONValue;
namespace fs = std::filesystem;

namespace {

const char* const WipedMessage = "Your organisation removed its data from this computer: its shared servers, snippets "
                                 "and accounts, and what Ostrel had saved about it. Your own hosts and everything of "
                                 "other organisations are untouched.";
const char* const NothingMessage =
    "Your organisation asked Ostrel to remove its data from this computer. There was none here.";
const char* const DeferredDetail = "Verified. Waiting for the person to unlock their vault; it will be wiped then.";

// 32 random bytes in URL-safe base64 without padding: 43 characters.
std::string newToken()
{
    std::string text = platform::Crypto::base64(TeamCrypto::secureRandom(32));
    std::erase(text, '=');
    for (char& c : text)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
}

std::vector<std::string> fields(const std::string& value)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t bar; (bar = value.find('|', from)) != std::string::npos; from = bar + 1)
        out.push_back(value.substr(from, bar - from));
    out.push_back(value.substr(from));
    return out;
}

bool deferredSent(const std::string& value)
{
    const auto parts = fields(value);
    return parts.size() >= 4 && parts[3] == "1";
}

std::string removedText(const WipeCounts& counts, bool withSecrets)
{
    std::string text = std::to_string(counts.clients) + " clients, " + std::to_string(counts.folders) + " folders, "
                       + std::to_string(counts.snippets) + " snippets, " + std::to_string(counts.accounts) + " accounts";
    if (withSecrets)
        text += ", " + std::to_string(counts.secrets) + " secrets";
    return text + ".";
}

} // namespace

TeamDevicePoller::TeamDevicePoller(std::shared_ptr<TeamApi> api, security::LocalStore& store, Guid deviceId,
                                   TeamClock now)
    : m_api(std::move(api)), m_store(store), m_now(now ? std::move(now) : TeamClock(teamNow)), m_currentDevice(deviceId)
{
}

void TeamDevicePoller::useDevice(const Guid& deviceId)
{
    std::lock_guard lock(m_lock);
    m_currentDevice = deviceId;
}

Guid TeamDevicePoller::currentDevice() const
{
    std::lock_guard lock(m_lock);
    return m_currentDevice;
}

void TeamDevicePoller::attachVault(VaultApplier applier)
{
    std::lock_guard lock(m_lock);
    m_vault = std::move(applier);
}

int64_t TeamDevicePoller::pollSeconds() const
{
    std::lock_guard lock(m_lock);
    return m_secondsBetween;
}

// ---- the poll token ----

std::optional<std::string> TeamDevicePoller::token()
{
    const auto text = m_store.loadBlob(tokenBlob);
    if (!text)
        return std::nullopt;
    JSONValue json;
    try {
        json = JSONValue::parse(*text);
    } catch (const JSONValue::ParseError&) {
        return std::nullopt;
    }
    const JSONObject* object = json.objectValue();
    const auto device = object ? object->optGuid("deviceId") : std::nullopt;
    if (!device || *device != currentDevice())
        return std::nullopt;
    const JSONValue* value = object->find("token");
    return value && value->kind() == JSONValue::Kind::String ? value->stringValue() : std::nullopt;
}

bool TeamDevicePoller::hasToken()
{
    return token().has_value();
}

void TeamDevicePoller::ensureTokenRegistered()
{
    if (token())
        return;
    const std::string fresh = newToken();
    m_api->registerPollToken(currentDevice(), fresh);
    try {
        m_store.saveBlob(tokenBlob, JSONValue::obj({{"deviceId", JSONValue(currentDevice().description())},
                                                    {"token", JSONValue(fresh)}})
                                        .text());
    } catch (const std::exception&) {
        // The next call registers another token.
    }
}

// ---- polling ----

int64_t TeamDevicePoller::poll()
{
    const auto pollToken = token();
    if (!pollToken) {
        applyPending();
        return 0;
    }
    JSONValue answer;
    try {
        answer = m_api->devicePoll(currentDevice(), *pollToken);
    } catch (const std::exception&) {
        applyPending();
        return 0;
    }
    JSONValue::Array commands;
    if (const JSONObject* object = answer.objectValue()) {
        if (const auto seconds = TeamCrypto::plainInteger(object->find("pollSeconds"))) {
            std::lock_guard lock(m_lock);
            m_secondsBetween = std::clamp<int64_t>(*seconds, 60, 3600);
        }
        const JSONValue* list = object->find("commands");
        if (const JSONValue::Array* array = list ? list->arrayValue() : nullptr)
            commands = *array;
    }
    {
        std::lock_guard held(m_commands);
        Refusals batch;
        for (const JSONValue& element : commands)
            handleLocked(element, *pollToken, batch);
        finish(batch);
    }
    applyPending();
    return static_cast<int64_t>(commands.size());
}

void TeamDevicePoller::run(const platform::CancelToken& cancel)
{
    while (!cancel.isCancelled()) {
        poll();
        if (cancel.waitFor(std::chrono::seconds(pollSeconds())))
            return;
    }
}

// ---- bookkeeping ----

TeamDevicePoller::Map TeamDevicePoller::loadMap(std::string_view blob)
{
    Map map;
    const auto text = m_store.loadBlob(blob);
    if (!text)
        return map;
    try {
        const JSONValue json = JSONValue::parse(*text);
        if (const JSONObject* object = json.objectValue())
            for (const auto& member : object->members)
                if (member.value.kind() == JSONValue::Kind::String)
                    map[member.key] = *member.value.stringValue();
    } catch (const JSONValue::ParseError&) {
    }
    return map;
}

void TeamDevicePoller::saveMap(std::string_view blob, const Map& map)
{
    JSONObject object;
    for (const auto& [key, value] : map)   // std::map: ascending key order
        object.members.emplace_back(key, JSONValue(value));
    try {
        m_store.saveBlob(blob, JSONValue(std::move(object)).text());
    } catch (const std::exception&) {
    }
}

TeamDevicePoller::Map& TeamDevicePoller::refusals(Refusals& batch)
{
    if (!batch.map)
        batch.map = loadMap(refusedBlob);
    return *batch.map;
}

void TeamDevicePoller::finish(Refusals& batch)
{
    if (batch.map && batch.changed)
        saveMap(refusedBlob, *batch.map);
    batch.changed = false;
}

void TeamDevicePoller::remember(Map& processed, const std::string& id, const std::string& result)
{
    processed[id] = result;
    // Past the limit, the lowest-sorting ids go, but never the one just finished: were its
    // acknowledgement lost, the next listing would check and notify it once more. A carried-out
    // command pushed out by later ones can't be carried out again: the age bound and the
    // organisation's newest-command mark refuse it.
    for (auto it = processed.begin(); processed.size() > maxProcessed && it != processed.end();)
        it = it->first == id ? std::next(it) : processed.erase(it);
}

void TeamDevicePoller::log(std::string_view id, std::string_view result, std::string_view detail)
{
    const std::string line = stampOf(m_now()).roundTripText() + " " + std::string(id) + " " + std::string(result) + " "
                             + std::string(detail) + "\n";
    const fs::path path = m_store.folder() / logName;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0)
            break;
        rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
}

std::string TeamDevicePoller::readLog() const
{
    std::error_code missing;
    const fs::path path = m_store.folder() / logName;
    if (!fs::exists(path, missing))
        return {};
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return platform::Text::repairUtf8(text);
}

void TeamDevicePoller::acknowledge(const std::string& pollToken, const Guid& command, const std::string& result,
                                   const std::string& detail)
{
    try {
        m_api->deviceAck(currentDevice(), pollToken, command, result, platform::Text::prefixGraphemes(detail, maxAckDetail));
    } catch (const std::exception&) {
        // The backend lists the command again, and the replay answer sends the result.
    }
}

void TeamDevicePoller::sendDeferred(const std::string& pollToken, const std::string& key, Map& pending)
{
    const auto id = Guid::parse(key);
    try {
        m_api->deviceAck(currentDevice(), pollToken, id.value_or(Guid::empty), "deferred", DeferredDetail);
    } catch (const std::exception&) {
        return;   // sent again the next time the command is listed
    }
    auto parts = fields(pending[key]);
    parts.resize(3, "0");
    pending[key] = parts[0] + "|" + parts[1] + "|" + parts[2] + "|1";
    saveMap(pendingBlob, pending);
}

void TeamDevicePoller::notify(const Guid& orgId, const std::string& result)
{
    if (onNotice)
        onNotice(WipeNotice{orgId, result, result == "wiped" ? WipedMessage : NothingMessage});
}

// ---- the vault ----

std::optional<WipeCounts> TeamDevicePoller::tryWipeVault(const Guid& orgId, const Guid& userId)
{
    VaultApplier applier;
    {
        std::lock_guard lock(m_lock);
        applier = m_vault;
    }
    if (!applier)
        return std::nullopt;
    return applier(userId, [orgId, userId](vault::VaultData& data) { return TeamVaultScope::wipe(data, orgId, userId); });
}

bool TeamDevicePoller::wipeLocal(const Guid& orgId)
{
    const fs::path folder = m_store.folder();
    const std::string org = orgId.compact();
    bool found = false;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const bool policy = name.rfind("team-policy-", 0) == 0 && name.size() >= org.size() + 5
                            && name.compare(name.size() - org.size() - 5, org.size() + 5, "-" + org + ".dat") == 0;
        const bool queue = name.rfind("team-queue-" + org + ".", 0) == 0;
        if (policy || queue) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
            found = true;
        }
    }
    if (fs::exists(folder / "team-rec" / org, error)) {
        TeamRecordingPump::deleteAll(folder / "team-rec", orgId);
        found = true;
    }
    // The pins go; the mark of the newest command carried out stays, so no older command
    // applies again once the person is back in the organisation.
    if (PinRecord::clear(m_store, orgId))
        found = true;
    return found;
}

// ---- commands ----

void TeamDevicePoller::handle(const JSONValue& element, const std::string& pollToken)
{
    std::lock_guard commands(m_commands);
    Refusals batch;
    handleLocked(element, pollToken, batch);
    finish(batch);
}

void TeamDevicePoller::handleLocked(const JSONValue& element, const std::string& pollToken, Refusals& batch)
{
    const auto command = WipeCommand::parse(element);
    if (!command) {
        const JSONValue* id = element.objectValue() ? element.find("id") : nullptr;
        const bool textId = id && id->kind() == JSONValue::Kind::String;
        log(textId ? *id->stringValue() : std::string("-"), "ignored", "Malformed command.");
        return;
    }
    const std::string key = command->id.description();
    const Map processed = loadMap(processedBlob);
    for (const Map* done : {&processed, static_cast<const Map*>(&refusals(batch))})
        if (const auto found = done->find(key); found != done->end()) {
            log(key, "replay", "Already processed as " + found->second + ".");
            acknowledge(pollToken, command->id, found->second, "Already processed.");
            return;
        }
    Map pending = loadMap(pendingBlob);
    if (const auto waiting = pending.find(key); waiting != pending.end()) {
        if (!deferredSent(waiting->second))
            sendDeferred(pollToken, key, pending);
        return;
    }
    const auto pins = PinRecord::load(m_store, command->orgId);
    const WipeCheck check = TeamWipeVerifier::check(*command, currentDevice(), pins, m_now());
    switch (check.verdict) {
    case WipeVerdict::Refused:
        log(key, "refused", check.detail);
        remember(refusals(batch), key, "refused");
        batch.changed = true;
        acknowledge(pollToken, command->id, "refused", check.detail);
        return;
    case WipeVerdict::NothingToWipe:
        log(key, "nothing_to_wipe", check.detail);
        // Nothing here is pinned to check it against, yet a genuine one must not wipe once the
        // person joins and it has left the bounded record: it raises the organisation's mark.
        // Only a command whose signature holds for its own key does, so junk moves nothing.
        if (TeamCrypto::verifySignature(command->issuer.signKeyPublic, command->signedText(), command->signature))
            PinRecord::markCommand(m_store, command->orgId, *command->issueTime());
        remember(refusals(batch), key, "nothing_to_wipe");
        batch.changed = true;
        finish(batch);   // before the person is told, as for a command carried out
        acknowledge(pollToken, command->id, "nothing_to_wipe", "");
        notify(command->orgId, "nothing_to_wipe");
        return;
    case WipeVerdict::Verified:
        break;
    }
    const Guid person = pins->userId;
    // Before the local half, which removes the pins and keeps only this mark.
    PinRecord::markCommand(m_store, command->orgId, *command->issueTime());
    const bool local = wipeLocal(command->orgId);
    const auto counts = tryWipeVault(command->orgId, person);
    if (!counts) {
        pending[key] = command->orgId.description() + "|" + person.description() + "|" + (local ? "1" : "0") + "|0";
        saveMap(pendingBlob, pending);
        log(key, "waiting", "Verified. The vault is locked, so its shared items are removed when it opens.");
        sendDeferred(pollToken, key, pending);
        return;
    }
    const std::string result = counts->total() > 0 || local ? "wiped" : "nothing_to_wipe";
    log(key, result, "Removed " + removedText(*counts, true));
    Map done = loadMap(processedBlob);
    remember(done, key, result);
    saveMap(processedBlob, done);
    acknowledge(pollToken, command->id, result, "");
    notify(command->orgId, result);
}

void TeamDevicePoller::applyPending()
{
    std::lock_guard commands(m_commands);
    applyPendingLocked();
}

void TeamDevicePoller::applyPendingLocked()
{
    Map pending = loadMap(pendingBlob);
    if (pending.empty())
        return;
    const auto pollToken = token();
    const Map entries = pending;
    for (const auto& [key, value] : entries) {
        const auto parts = fields(value);
        if (parts.size() < 3)
            continue;
        const auto orgId = Guid::parse(parts[0]), person = Guid::parse(parts[1]);
        if (!orgId || !person)
            continue;
        const auto counts = tryWipeVault(*orgId, *person);
        if (!counts)
            continue;
        pending.erase(key);
        saveMap(pendingBlob, pending);
        const std::string result = counts->total() > 0 || parts[2] != "0" ? "wiped" : "nothing_to_wipe";
        log(key, result, "Vault wiped after unlock: " + removedText(*counts, false));
        if (const auto id = Guid::parse(key)) {
            Map done = loadMap(processedBlob);
            remember(done, id->description(), result);
            saveMap(processedBlob, done);
            if (pollToken)
                acknowledge(*pollToken, *id, result, "");
        }
        notify(*orgId, result);
    }
    saveMap(pendingBlob, pending);
}

} // namespace ostrel::core
