#include "OstrelAppCore/Team/TeamRecorder.h"

#include "OstrelAppCore/Team/TeamApi.h"
#include "OstrelAppCore/Team/TeamCrypto.h"
#include "OstrelAppCore/Team/TeamMask.h"
#include "OstrelAppCore/Team/TeamPolicyService.h"
#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <cmath>

namespace ostrel::core {

using data::Guid;
using data::JSONValue;
namespace Files = platform::Files;

namespace {

constexpr const char* SizeLimitNote = "The recording reached the size limit your organisation set, so it stopped here.";

bool endsLine(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Longer than `limit` characters. A character takes at least one byte, and counting stops
// once the limit is passed.
bool longerThan(const std::string& text, size_t limit)
{
    return text.size() > limit && platform::Text::prefixGraphemes(text, limit).size() < text.size();
}

void wipe(Bytes& bytes)
{
    std::fill(bytes.begin(), bytes.end(), uint8_t{0});
    bytes.clear();
}

} // namespace

struct TeamRecorder::Setup {
    std::filesystem::path dir;
    Bytes dek;
    Guid org;
    Secrets secrets;
    TeamClock now;
    int64_t maxBytes;
    Guid id;
    TeamDate startedAt;
    std::string header;
};

TeamRecorder::TeamRecorder(Setup setup)
    : m_dir(std::move(setup.dir)),
      m_dek(std::move(setup.dek)),
      m_org(setup.org),
      m_secrets(std::move(setup.secrets)),
      m_now(std::move(setup.now)),
      m_maxBytes(setup.maxBytes),
      m_id(setup.id),
      m_startedAt(setup.startedAt),
      m_header(std::move(setup.header)),
      m_chunkStarted(setup.startedAt)
{
}

TeamRecorder::~TeamRecorder()
{
    wipe(m_dek);
}

std::string TeamRecorder::utc(TeamDate date)
{
    const auto seconds = static_cast<int64_t>(std::floor(secondsSinceEpoch(date)));
    const data::Timestamp stamp(data::Timestamp::unixEpochTicks + seconds * data::Timestamp::ticksPerSecond, 0);
    return stamp.format(data::Timestamp::Fraction::Trimmed).substr(0, 19) + "Z";
}

std::shared_ptr<TeamRecorder> TeamRecorder::begin(const TeamPolicyService& policy, const std::filesystem::path& spoolRoot,
                                                  const Guid& deviceId, const std::optional<Guid>& session,
                                                  std::string_view hostName, int64_t cols, int64_t rows,
                                                  Secrets secrets, TeamClock now)
{
    const auto held = policy.policy();
    if (policy.state() != TeamState::Active || !held)
        return nullptr;
    const TeamAudit& audit = held->audit;
    if (!audit.canSeal() || !audit.recordSessions || !audit.keyId || !audit.publicKey)
        return nullptr;
    if (!now)
        now = teamNow;
    if (!secrets)
        secrets = [] { return std::vector<std::string>(); };

    const Guid id = Guid::random();
    const TeamDate started = now();
    Bytes dek = TeamCrypto::secureRandom(32);
    std::string wrapped;
    try {
        wrapped = TeamCrypto::sealKey(dek, *audit.publicKey, audit.epoch, *audit.keyId).toJson();
    } catch (const std::exception&) {
        wipe(dek);
        return nullptr;
    }
    const std::filesystem::path dir = spoolRoot / policy.orgId().compact() / id.compact();
    const TeamRecordingStart start{id, policy.orgId(), deviceId, session, audit.epoch, wrapped, utc(started)};
    try {
        Files::ensureFolder(dir, 0700);
        Files::writeAtomic(dir / "start.json", start.json().text());
    } catch (const std::exception&) {
        wipe(dek);
        return nullptr;
    }
    const std::string host = hostName.empty() ? std::string() : TeamMask::mask(hostName, {});
    const std::string header = JSONValue::obj({{"v", JSONValue(1)},
                                               {"type", JSONValue("ostrel-rec")},
                                               {"cols", JSONValue(cols)},
                                               {"rows", JSONValue(rows)},
                                               {"startedAt", JSONValue(start.startedAt)},
                                               {"term", JSONValue("xterm-256color")},
                                               {"host", JSONValue(host)}})
                                   .text();
    // Bounded as the policy reads it (1 MB to a terabyte), so the byte count fits.
    const int64_t limit = std::clamp<int64_t>(audit.maxRecordingMb, 1, int64_t{1} << 20) * 1'048'576;
    return std::shared_ptr<TeamRecorder>(new TeamRecorder(
        Setup{dir, std::move(dek), policy.orgId(), std::move(secrets), std::move(now), limit, id, started, header}));
}

std::optional<std::string> TeamRecorder::note() const
{
    std::lock_guard lock(m_callbackLock);
    return m_note;
}

std::function<void()> TeamRecorder::onChange() const
{
    std::lock_guard lock(m_callbackLock);
    return m_onChange;
}

void TeamRecorder::setOnChange(std::function<void()> callback)
{
    std::lock_guard lock(m_callbackLock);
    m_onChange = std::move(callback);
}

void TeamRecorder::changed()
{
    if (auto callback = onChange())
        callback();
}

int64_t TeamRecorder::chunks()
{
    std::lock_guard lock(m_lock);
    return m_nextChunk;
}

// ---- lines ----

void TeamRecorder::add(std::string_view kind, std::string_view text)
{
    const double seconds = secondsSinceEpoch(m_now()) - secondsSinceEpoch(m_startedAt);
    const double rounded = std::round(seconds * 1000.0) / 1000.0;
    std::string line = JSONValue(JSONValue::Array{JSONValue(rounded), JSONValue(kind), JSONValue(text)}).text();
    m_plainBytes += line.size() + 1;
    m_lines.push_back(std::move(line));
}

// Complete lines are masked together and then cut at their line feeds: the same text as line
// by line for every rule, except that a secret spanning lines (a private-key block) is caught
// whole. A masked run that lost its last line feed is still one line.
void TeamRecorder::addMaskedLines(std::string_view text)
{
    const std::vector<std::string> secrets = m_secrets();
    const std::string masked = TeamMask::mask(text, secrets);
    size_t from = 0;
    while (from < masked.size()) {
        const size_t feed = masked.find('\n', from);
        const size_t end = feed == std::string::npos ? masked.size() : feed + 1;
        add("o", std::string_view(masked).substr(from, end - from));
        from = end;
    }
}

std::string TeamRecorder::lastScreenLine() const
{
    const size_t feed = m_partialOut.rfind('\n');
    const std::string tail = feed == std::string::npos ? m_partialOut : m_partialOut.substr(feed + 1);
    if (!tail.empty() || m_lines.empty())
        return tail;
    try {
        const JSONValue last = JSONValue::parse(m_lines.back());
        const JSONValue::Array* parts = last.arrayValue();
        if (!parts || parts->size() != 3 || (*parts)[1].stringValue() != "o")
            return {};
        std::string text = (*parts)[2].stringValue().value_or("");
        const size_t begin = text.find_first_not_of("\r\n");
        if (begin == std::string::npos)
            return {};
        return text.substr(begin, text.find_last_not_of("\r\n") - begin + 1);
    } catch (const JSONValue::ParseError&) {
        return {};
    }
}

void TeamRecorder::output(std::string_view text)
{
    std::lock_guard lock(m_lock);
    if (state() != TeamRecordingState::Recording)
        return;
    // m_partialOut holds no line feed between calls, so only the new text is searched.
    const size_t feedInText = text.rfind('\n');
    const size_t before = m_partialOut.size();
    m_partialOut.append(text);
    if (feedInText != std::string_view::npos) {
        const size_t lastFeed = before + feedInText;
        addMaskedLines(std::string_view(m_partialOut).substr(0, lastFeed + 1));
        m_partialOut.erase(0, lastFeed + 1);
    }
    if (longerThan(m_partialOut, partialLineLimit)) {
        addMaskedLines(m_partialOut);
        m_partialOut.clear();
    }
    cutIfDue();
}

void TeamRecorder::input(std::string_view text)
{
    std::lock_guard lock(m_lock);
    if (state() != TeamRecordingState::Recording || text.empty())
        return;
    const bool ends = endsLine(text);
    if (m_dropping) {
        if (ends)
            m_dropping = false;
        return;
    }
    if (m_typed.empty() && TeamMask::isSecretPrompt(lastScreenLine())) {
        // What is typed at a secret prompt stays out, up to and including its Enter.
        m_dropping = !ends;
        return;
    }
    m_typed.append(text);
    if (ends || longerThan(m_typed, partialLineLimit)) {
        const std::vector<std::string> secrets = m_secrets();
        add("i", TeamMask::mask(m_typed, secrets));
        m_typed.clear();
        cutIfDue();
    }
}

void TeamRecorder::resize(int64_t cols, int64_t rows)
{
    std::lock_guard lock(m_lock);
    if (state() != TeamRecordingState::Recording)
        return;
    add("r", std::to_string(cols) + "x" + std::to_string(rows));
}

void TeamRecorder::tick()
{
    std::lock_guard lock(m_lock);
    cutIfDue();
}

// ---- chunks ----

void TeamRecorder::cutIfDue()
{
    if (state() != TeamRecordingState::Recording || m_lines.empty())
        return;
    const double age = secondsSinceEpoch(m_now()) - secondsSinceEpoch(m_chunkStarted);
    if (m_plainBytes >= chunkBytes || age >= chunkTime)
        writeChunk();
}

void TeamRecorder::writeChunk()
{
    std::string plain;
    plain.reserve(m_plainBytes + m_header.size() + 1);
    if (m_nextChunk == 0) {
        plain += m_header;
        plain += '\n';
    }
    for (const std::string& line : m_lines) {
        plain += line;
        plain += '\n';
    }
    Bytes cipher;
    try {
        cipher = TeamCrypto::encryptChunk(m_dek, m_org, m_id, m_nextChunk, TeamCrypto::gzip(asBytes(plain)));
    } catch (const std::exception&) {
        return;   // the lines stay for the next attempt
    }
    try {
        Files::writeAtomic(m_dir / (std::to_string(m_nextChunk) + ".bin"), cipher);
    } catch (const std::exception&) {
        // The counters move on all the same, so no chunk number is used twice.
    }
    ++m_nextChunk;
    m_totalBytes += static_cast<int64_t>(cipher.size());
    m_lines.clear();
    m_plainBytes = 0;
    m_chunkStarted = m_now();
    if (m_totalBytes >= m_maxBytes) {
        m_state = TeamRecordingState::Stopped;
        {
            std::lock_guard lock(m_callbackLock);
            m_note = SizeLimitNote;
        }
        finishFiles("closed");
        changed();
    }
}

void TeamRecorder::finishFiles(std::string_view status)
{
    try {
        Files::writeAtomic(m_dir / "end.json", JSONValue::obj({{"status", JSONValue(status)}}).text());
    } catch (const std::exception&) {
        // The pump closes a recording without "end.json" as aborted once nobody records it.
    }
    wipe(m_dek);
}

void TeamRecorder::end(Ending ending)
{
    bool wasRecording;
    {
        std::lock_guard lock(m_lock);
        wasRecording = state() == TeamRecordingState::Recording;
        if (!wasRecording)
            return;
        if (!m_partialOut.empty()) {
            addMaskedLines(m_partialOut);
            m_partialOut.clear();
        }
        m_typed.clear();
        if (m_nextChunk == 0 || !m_lines.empty())
            writeChunk();
        if (state() == TeamRecordingState::Recording) {
            m_state = TeamRecordingState::Ended;
            finishFiles(ending == Ending::Aborted ? "aborted" : "closed");
        }
    }
    changed();
}

} // namespace ostrel::core
