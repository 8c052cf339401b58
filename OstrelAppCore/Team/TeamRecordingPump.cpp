#include "OstrelAppCore/Team/TeamRecordingPump.h"

#include "OstrelData/JSONValue.h"
#include "OstrelData/SupabaseError.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace ostrel::core {

using data::Guid;
using data::JSONValue;
namespace fs = std::filesystem;
namespace Files = platform::Files;

namespace {

enum class Call : uint8_t { Start, Chunk, ChunkRow, Close };

// What a failed call means, by the table of backend answers.
enum class Answer : uint8_t { AsSuccess, DeleteFolder, AbortAndDelete, EndPass };

bool containsIgnoringCase(const std::string& text, std::string_view word)
{
    return platform::Text::containsCaseInsensitive(text, word);
}

Answer answerTo(Call call, const std::exception& failure)
{
    const auto* error = dynamic_cast<const data::SupabaseError*>(&failure);
    if (!error)
        return Answer::EndPass;
    const std::string message = error->message();
    const int status = error->status();
    if (call == Call::Start && message == "recording_disabled")
        return Answer::DeleteFolder;
    if (call == Call::Start && status == 409)
        return Answer::AsSuccess;
    if (call == Call::Chunk
        && (status == 409 || containsIgnoringCase(message, "already exists") || containsIgnoringCase(message, "Duplicate")))
        return Answer::AsSuccess;
    if (call == Call::ChunkRow && (status == 409 || message == "conflict"))
        return Answer::AsSuccess;
    if (call == Call::Close && (message == "recording_not_open" || message == "recording_closed" || message == "not_found"))
        return Answer::AsSuccess;
    if (message == "recording_too_large" || message == "storage_full" || message == "recording_closed")
        return Answer::AbortAndDelete;
    return Answer::EndPass;
}

// When the entry came into being: its birth time where the file system keeps one, else the
// modification time of its "start.json" (written once), else the distant past.
double createdAt(const fs::path& entry)
{
    struct statx info {};
    if (::statx(AT_FDCWD, entry.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) == 0 && (info.stx_mask & STATX_BTIME))
        return static_cast<double>(info.stx_btime.tv_sec) + info.stx_btime.tv_nsec / 1e9;
    struct stat start {};
    if (::stat((entry / "start.json").c_str(), &start) == 0)
        return static_cast<double>(start.st_mtim.tv_sec) + start.st_mtim.tv_nsec / 1e9;
    return -1e300;
}

std::optional<JSONValue> readJson(const fs::path& path)
{
    try {
        const auto text = Files::readText(path);
        if (!text)
            return std::nullopt;
        return JSONValue::parse(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// "closed" unless the file is an object whose "status" is the string "aborted".
std::string endStatus(const fs::path& path)
{
    const auto json = readJson(path);
    const JSONValue* status = json ? json->find("status") : nullptr;
    return status && status->kind() == JSONValue::Kind::String && status->stringValue() == "aborted" ? "aborted"
                                                                                                     : "closed";
}

std::optional<int64_t> chunkNumber(const std::string& name)
{
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".bin") != 0)
        return std::nullopt;
    std::string_view digits(name.data(), name.size() - 4);
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    int64_t value = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

} // namespace

TeamRecordingPump::TeamRecordingPump(std::shared_ptr<TeamApi> api, const fs::path& spoolRoot, const Guid& orgId,
                                     std::function<bool(const Guid&)> isRecording)
    : m_api(std::move(api)),
      m_root(spoolRoot / orgId.compact()),
      m_isRecording(isRecording ? std::move(isRecording) : [](const Guid&) { return false; })
{
}

int64_t TeamRecordingPump::waiting() const
{
    std::error_code error;
    int64_t count = 0;
    for (fs::directory_iterator it(m_root, error), end; !error && it != end; it.increment(error))
        ++count;
    return error ? 0 : count;
}

void TeamRecordingPump::deleteAll(const fs::path& spoolRoot, const Guid& orgId)
{
    remove(spoolRoot / orgId.compact());
}

TeamRecordingPump::Progress TeamRecordingPump::loadProgress(const fs::path& path)
{
    Progress progress;
    const auto json = readJson(path);
    const data::JSONObject* object = json ? json->objectValue() : nullptr;
    if (!object)
        return progress;
    const JSONValue* started = object->find("started");
    progress.started = started && started->boolValue().value_or(false);
    progress.next = object->optInt("next").value_or(0);
    return progress;
}

void TeamRecordingPump::save(const fs::path& path, const Progress& progress)
{
    try {
        Files::writeAtomic(path, JSONValue::obj({{"started", JSONValue(progress.started)},
                                                 {"next", JSONValue(progress.next)}})
                                     .text());
    } catch (const std::exception&) {
        // A chunk sent again later is accepted as a repeat.
    }
}

void TeamRecordingPump::remove(const fs::path& path)
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

int64_t TeamRecordingPump::pump(const platform::CancelToken& cancel)
{
    {
        std::lock_guard lock(m_lock);
        if (m_busy)
            return 0;
        m_busy = true;
    }
    int64_t count = 0;
    std::error_code error;
    std::vector<fs::path> folders;
    for (fs::directory_iterator it(m_root, error), end; !error && it != end; it.increment(error))
        folders.push_back(it->path());
    if (!error) {
        std::vector<std::pair<double, fs::path>> dated;
        for (auto& folder : folders)
            dated.emplace_back(createdAt(folder), std::move(folder));
        std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [when, folder] : dated) {
            if (cancel.isCancelled() || deliver(folder, count) == Outcome::EndPass)
                break;
        }
    }
    std::lock_guard lock(m_lock);
    m_busy = false;
    return count;
}

TeamRecordingPump::Outcome TeamRecordingPump::deliver(const fs::path& folder, int64_t& count)
{
    const auto startJson = readJson(folder / "start.json");
    const auto start = startJson ? TeamRecordingStart::read(*startJson) : std::nullopt;
    if (!start) {
        // A recording being begun has its folder a moment before its "start.json"; its begin
        // holds the registry, so by the time this is answered it is registered as recording.
        const auto id = Guid::parse(folder.filename().string());
        if (id && m_isRecording(*id))
            return Outcome::Delivered;   // a later pass starts it
        remove(folder);
        return Outcome::Dropped;
    }
    const fs::path endPath = folder / "end.json";
    std::error_code missing;
    if (!fs::exists(endPath, missing) && !m_isRecording(start->id)) {
        try {
            Files::writeAtomic(endPath, "{\"status\":\"aborted\"}");
        } catch (const std::exception&) {
        }
    }
    // Whether the recording was finished is read before its chunks are listed: its last chunk
    // is written before "end.json", so every chunk is in the listing below.
    const bool finished = fs::exists(endPath, missing);
    const std::string status = finished ? endStatus(endPath) : std::string();

    const auto abortAndDelete = [&] {
        try {
            m_api->closeRecording(start->id, "aborted");
        } catch (const std::exception&) {
        }
        remove(folder);
        return Outcome::Dropped;
    };
    const fs::path progressPath = folder / "progress.json";
    Progress progress = loadProgress(progressPath);
    if (!progress.started) {
        try {
            m_api->startRecording(*start);
        } catch (const std::exception& failure) {
            switch (answerTo(Call::Start, failure)) {
            case Answer::AsSuccess:
                break;
            case Answer::DeleteFolder:
                remove(folder);
                return Outcome::Dropped;
            case Answer::AbortAndDelete:
                return abortAndDelete();
            case Answer::EndPass:
                return Outcome::EndPass;
            }
        }
        progress.started = true;
        save(progressPath, progress);
    }

    std::vector<int64_t> numbers;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (auto n = chunkNumber(it->path().filename().string()); n && *n >= progress.next)
            numbers.push_back(*n);
    std::sort(numbers.begin(), numbers.end());
    for (const int64_t n : numbers) {
        std::optional<Bytes> bytes;
        try {
            bytes = Files::read(folder / (std::to_string(n) + ".bin"));
        } catch (const std::exception&) {
        }
        if (!bytes)
            continue;
        for (const Call call : {Call::Chunk, Call::ChunkRow}) {
            try {
                if (call == Call::Chunk)
                    m_api->uploadChunk(start->orgId, start->id, n, *bytes);
                else
                    m_api->addChunkRow(start->id, n, static_cast<int64_t>(bytes->size()));
            } catch (const std::exception& failure) {
                const Answer answer = answerTo(call, failure);
                if (answer == Answer::AbortAndDelete)
                    return abortAndDelete();
                if (answer != Answer::AsSuccess)
                    return Outcome::EndPass;
            }
        }
        progress = {true, n + 1};
        save(progressPath, progress);
        ++count;
    }
    if (!finished)
        return Outcome::Delivered;   // still live: a later pass closes it
    try {
        m_api->closeRecording(start->id, status);
    } catch (const std::exception& failure) {
        const Answer answer = answerTo(Call::Close, failure);
        if (answer == Answer::AbortAndDelete)
            return abortAndDelete();
        if (answer != Answer::AsSuccess)
            return Outcome::EndPass;
    }
    remove(folder);
    return Outcome::Delivered;
}

} // namespace ostrel::core
