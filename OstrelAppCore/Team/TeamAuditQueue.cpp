#include "OstrelAppCore/Team/TeamAudit.h"

#include "OstrelPlatform/FileDescriptor.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::core {

using data::Guid;
using data::JSONValue;

namespace {

// Small enough that a batch near the head reads little past itself.
constexpr size_t ReadBlock = 64 * 1024;

// Lines of the spool from an offset on, read a block at a time so a batch near the head
// never reads the whole file.
class LineReader {
public:
    LineReader(int fd, uint64_t from, uint64_t size) : m_fd(fd), m_offset(from), m_size(size), m_bufferOffset(from) {}

    // The next piece between line feeds that is not empty, and the offset after it.
    bool next(std::string& text, uint64_t& end)
    {
        for (;;) {
            const size_t feed = m_buffer.find('\n', m_start);
            if (feed != std::string::npos) {
                const size_t length = feed - m_start;
                const size_t begin = m_start;
                m_start = feed + 1;
                if (length == 0)
                    continue;
                text = m_buffer.substr(begin, length);
                end = m_bufferOffset + m_start;
                return true;
            }
            if (!fill()) {
                if (m_start >= m_buffer.size())
                    return false;
                // A last line without its line feed (an append cut short).
                text = m_buffer.substr(m_start);
                m_start = m_buffer.size();
                end = m_bufferOffset + m_buffer.size();
                return true;
            }
        }
    }

private:
    bool fill()
    {
        if (m_offset >= m_size)
            return false;
        m_buffer.erase(0, m_start);
        m_bufferOffset += m_start;
        m_start = 0;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(ReadBlock, m_size - m_offset));
        const size_t had = m_buffer.size();
        m_buffer.resize(had + want);
        size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(m_fd, m_buffer.data() + had + got, want - got, static_cast<off_t>(m_offset + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        m_buffer.resize(had + got);
        m_offset += got;
        return got > 0;
    }

    int m_fd;
    uint64_t m_offset;
    uint64_t m_size;
    std::string m_buffer;
    uint64_t m_bufferOffset;   // file offset of m_buffer[0]
    size_t m_start = 0;
};

std::optional<TeamEventRow> rowOf(const std::string& text)
{
    try {
        return TeamEventRow::read(JSONValue::parse(text));
    } catch (const JSONValue::ParseError&) {
        return std::nullopt;
    }
}

} // namespace

TeamAuditQueue::TeamAuditQueue(const std::filesystem::path& folder, const Guid& orgId)
    : m_path(folder / fileName(orgId))
{
    try {
        platform::Files::ensureFolder(folder, 0700);
    } catch (const std::exception&) {
        // The first append reports it.
    }
}

std::string TeamAuditQueue::fileName(const Guid& orgId)
{
    return "team-queue-" + orgId.compact() + ".jsonl";
}

std::vector<TeamAuditQueue::Line> TeamAuditQueue::readLines(bool& exists)
{
    std::vector<Line> lines;
    platform::FileDescriptor fd(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    exists = fd.get() >= 0;
    if (!exists || ::fstat(fd.get(), &info) != 0)
        return lines;
    const auto size = static_cast<uint64_t>(info.st_size);
    if (m_head > size) {
        // The file was replaced from outside: the head no longer means anything.
        m_head = 0;
        m_peeked.clear();
        m_cachedCount.reset();
    }
    LineReader reader(fd.get(), m_head, size);
    Line line;
    while (reader.next(line.text, line.end)) {
        line.text = platform::Text::repairUtf8(line.text);
        lines.push_back(std::move(line));
    }
    return lines;
}

void TeamAuditQueue::rewrite(const std::vector<std::string>& lines)
{
    std::string content;
    for (const std::string& line : lines) {
        content += line;
        content += '\n';
    }
    try {
        platform::Files::writeAtomic(m_path, content, 0600);
        platform::Files::setMode(m_path, 0600);
    } catch (const std::exception&) {
        // Ignored: the next operation that reads the file sees what is there.
    }
    m_cachedCount = static_cast<int64_t>(lines.size());
    m_head = 0;
    m_peeked.clear();
}

int64_t TeamAuditQueue::knownCount()
{
    if (!m_cachedCount) {
        bool exists = false;
        m_cachedCount = static_cast<int64_t>(readLines(exists).size());
    }
    return *m_cachedCount;
}

int64_t TeamAuditQueue::count()
{
    std::lock_guard lock(m_lock);
    return knownCount();
}

bool TeamAuditQueue::enqueue(const TeamEventRow& row)
{
    std::lock_guard lock(m_lock);
    const int64_t noted = knownCount();
    std::string line = row.json().text() + "\n";
    platform::FileDescriptor fd(::open(m_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return false;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return false;
    if (info.st_size > 0) {
        // A last line cut short by a crash gets its line feed first, so this row is not
        // glued to it and lost with it.
        char last = '\n';
        if (::pread(fd.get(), &last, 1, info.st_size - 1) == 1 && last != '\n')
            line.insert(line.begin(), '\n');
    }
    if (!platform::Files::writeAll(fd.get(), line) || ::fsync(fd.get()) != 0)
        return false;
    m_cachedCount = noted + 1;
    return true;
}

std::vector<TeamEventRow> TeamAuditQueue::peek(size_t max, size_t maxBytes)
{
    std::lock_guard lock(m_lock);
    std::vector<TeamEventRow> rows;
    m_peeked.clear();
    platform::FileDescriptor fd(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || max == 0)
        return rows;
    const auto size = static_cast<uint64_t>(info.st_size);
    if (m_head > size) {
        m_head = 0;
        m_cachedCount.reset();
    }
    LineReader reader(fd.get(), m_head, size);
    std::string text;
    uint64_t end = 0;
    size_t total = 0;
    int64_t lines = 0;
    while (reader.next(text, end)) {
        ++lines;
        auto row = rowOf(platform::Text::repairUtf8(text));
        if (!row)
            continue;
        if (!rows.empty() && total + text.size() > maxBytes)
            break;
        total += text.size();
        m_peeked.push_back({row->id, end, lines});
        rows.push_back(std::move(*row));
        if (rows.size() == max)
            break;
    }
    return rows;
}

void TeamAuditQueue::remove(const std::vector<Guid>& ids)
{
    const std::set<Guid> wanted(ids.begin(), ids.end());
    if (wanted.empty())
        return;
    std::lock_guard lock(m_lock);
    // The oldest rows of the last peek: move the head past them and leave the file alone.
    if (wanted.size() <= m_peeked.size())
        knownCount();   // may forget the peek when the file was replaced from outside
    if (wanted.size() <= m_peeked.size()) {
        std::set<Guid> head;
        for (size_t i = 0; i < wanted.size(); ++i)
            head.insert(m_peeked[i].id);
        if (head == wanted) {
            const Peeked last = m_peeked[wanted.size() - 1];
            m_peeked.erase(m_peeked.begin(), m_peeked.begin() + static_cast<std::ptrdiff_t>(wanted.size()));
            for (Peeked& rest : m_peeked)
                rest.lines -= last.lines;
            m_head = last.end;
            m_cachedCount = std::max<int64_t>(0, *m_cachedCount - last.lines);
            return;
        }
    }
    bool exists = false;
    const std::vector<Line> lines = readLines(exists);
    if (!exists)
        return;
    std::vector<std::string> kept;
    for (const Line& line : lines)
        if (auto row = rowOf(line.text); row && !wanted.count(row->id))
            kept.push_back(line.text);
    rewrite(kept);
}

std::optional<TeamAuditQueue::Trimmed> TeamAuditQueue::trim(TeamDate now)
{
    std::lock_guard lock(m_lock);
    bool exists = false;
    const std::vector<Line> lines = readLines(exists);
    if (!exists)
        return std::nullopt;
    struct Dated {
        const std::string* text;
        double at;
    };
    const double nowSeconds = secondsSinceEpoch(now);
    std::vector<Dated> kept, dropped;
    for (const Line& line : lines) {
        const auto row = rowOf(line.text);
        if (!row)
            continue;
        const auto stamp = data::Timestamp::parse(row->occurredAt);
        const double at = stamp ? secondsSinceEpoch(dateOf(*stamp)) : nowSeconds;
        (nowSeconds - at > maxAge ? dropped : kept).push_back({&line.text, at});
    }
    if (kept.size() > static_cast<size_t>(maxEvents)) {
        const auto excess = static_cast<std::ptrdiff_t>(kept.size() - static_cast<size_t>(maxEvents));
        dropped.insert(dropped.end(), kept.begin(), kept.begin() + excess);
        kept.erase(kept.begin(), kept.begin() + excess);
    }
    if (dropped.empty()) {
        m_cachedCount = static_cast<int64_t>(kept.size());
        return std::nullopt;
    }
    std::vector<std::string> texts;
    texts.reserve(kept.size());
    for (const Dated& row : kept)
        texts.push_back(*row.text);
    rewrite(texts);
    const auto [earliest, latest] =
        std::minmax_element(dropped.begin(), dropped.end(), [](const Dated& a, const Dated& b) { return a.at < b.at; });
    return Trimmed{static_cast<int64_t>(dropped.size()), dateFromSeconds(earliest->at), dateFromSeconds(latest->at)};
}

void TeamAuditQueue::clear()
{
    std::lock_guard lock(m_lock);
    std::error_code ignored;
    std::filesystem::remove(m_path, ignored);
    m_cachedCount = 0;
    m_head = 0;
    m_peeked.clear();
}

void TeamAuditQueue::compact()
{
    std::lock_guard lock(m_lock);
    if (m_head == 0)
        return;
    bool exists = false;
    const std::vector<Line> lines = readLines(exists);
    if (!exists) {
        m_head = 0;
        m_peeked.clear();
        return;
    }
    std::vector<std::string> kept;
    for (const Line& line : lines)
        if (rowOf(line.text))
            kept.push_back(line.text);
    rewrite(kept);
}

} // namespace ostrel::core
