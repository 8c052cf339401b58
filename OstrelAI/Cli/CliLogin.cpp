#include "OstrelAI/Cli/CliLogin.h"

#include "OstrelAI/Core/AiError.h"

#include "OstrelPlatform/Url.h"

#include <cctype>

namespace ostrel::ai {

namespace {

constexpr size_t KeptOutput = 64 * 1024;
constexpr size_t MessageLimit = 300;

bool isCodeChar(char c)
{
    return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c));
}

// A one-time code as device sign-ins print it: letters and digits in groups joined by "-",
// like "ABCD-1234". A code or address that runs to the end of what has arrived so far may go on
// in the next piece of output, so it is taken only once something follows it.
std::optional<std::string> findCode(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        if (i > 0 && (isCodeChar(text[i - 1]) || text[i - 1] == '-'))
            continue;
        size_t end = i;
        int groups = 0;
        while (end < text.size()) {
            const size_t start = end;
            while (end < text.size() && isCodeChar(text[end]))
                ++end;
            if (end - start < 4)
                break;
            ++groups;
            if (end < text.size() && text[end] == '-' && end + 1 < text.size() && isCodeChar(text[end + 1]))
                ++end;
            else
                break;
        }
        const bool ends = end < text.size() && !std::isalnum(static_cast<unsigned char>(text[end]));
        if (groups >= 2 && ends)
            return std::string(text.substr(i, end - i));
    }
    return std::nullopt;
}

// The first https address in the text; other schemes are never passed on.
std::optional<std::string> findUrl(std::string_view text)
{
    size_t at = 0;
    while ((at = text.find("https://", at)) != std::string_view::npos) {
        size_t end = at;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"'
               && text[end] != '\x1b')
            ++end;
        if (end == text.size())
            return std::nullopt;
        const std::string candidate(text.substr(at, end - at));
        const auto url = platform::Url::parse(candidate);
        if (url && url->scheme == "https" && !url->host.empty())
            return candidate;
        at = end;
    }
    return std::nullopt;
}

std::string lastLineOf(const std::string& output)
{
    size_t end = output.size();
    while (end > 0) {
        while (end > 0 && (output[end - 1] == '\n' || output[end - 1] == '\r' || output[end - 1] == ' '))
            --end;
        const size_t start = output.rfind('\n', end == 0 ? 0 : end - 1);
        const std::string line = output.substr(start == std::string::npos ? 0 : start + 1,
                                               end - (start == std::string::npos ? 0 : start + 1));
        if (!line.empty())
            return line.substr(0, MessageLimit);
        if (start == std::string::npos)
            break;
        end = start;
    }
    return {};
}

} // namespace

CliLogin::CliLogin(const platform::ProcessSpec& spec, std::string displayName, platform::Clock::duration limit)
    : m_displayName(std::move(displayName)), m_child(std::make_unique<platform::ChildProcess>(spec))
{
    m_reader = std::thread([this, limit] { readOutput(limit); });
}

CliLogin::~CliLogin()
{
    cancel();
    m_cancel.cancel();
    if (m_reader.joinable())
        m_reader.join();
}

void CliLoginOutput::note(std::string_view piece)
{
    if (m_text.size() < KeptOutput)
        m_text.append(piece.substr(0, KeptOutput - m_text.size()));
    if (!m_url)
        m_url = findUrl(m_text);
    if (!m_code) {
        // After the address when there is one: a code is printed for the page it names.
        const size_t at = m_url ? m_text.find(*m_url) : std::string::npos;
        const size_t from = at == std::string::npos ? 0 : at + m_url->size();
        m_code = findCode(std::string_view(m_text).substr(from));
    }
}

std::string CliLoginOutput::lastLine() const
{
    return lastLineOf(m_text);
}

void CliLogin::noteOutput(const std::string& text)
{
    std::lock_guard lock(m_mutex);
    m_output.note(text);
    m_view.url = m_output.url();
    m_view.code = m_output.code();
    if (m_view.url && m_view.state == CliLoginState::Starting)
        m_view.state = CliLoginState::Waiting;
    m_changed.notify_all();
}

void CliLogin::readOutput(platform::Clock::duration limit)
{
    const auto deadline = platform::Clock::now() + limit;
    const platform::CancelToken token = m_cancel.token();
    std::optional<platform::ExitStatus> status;
    bool expired = false;
    try {
        while (auto chunk = m_child->read(deadline, token))
            noteOutput(chunk->bytes);
        status = m_child->wait(deadline, token);
        if (!status)
            expired = true;
    } catch (const TimeoutError&) {
        expired = true;
    } catch (const std::exception&) {
        // Cancelled: the state says so already.
    }
    if (!status)
        m_child->stop();
    std::lock_guard lock(m_mutex);
    struct Notify {
        std::condition_variable& changed;
        ~Notify() { changed.notify_all(); }   // after the state below is set, still locked
    } notify{m_changed};
    if (m_view.state == CliLoginState::Cancelled)
        return;
    const bool saysExpired = m_output.text().find("expired") != std::string::npos;
    if (status && status->succeeded()) {
        m_view.state = CliLoginState::SignedIn;
        m_view.message.reset();
    } else if (expired || saysExpired) {
        m_view.state = CliLoginState::Failed;
        m_view.message = "The sign-in link expired. Start again.";
    } else {
        m_view.state = CliLoginState::Failed;
        const std::string why = m_output.lastLine();
        m_view.message = why.empty() ? m_displayName + " couldn't sign in." : m_displayName + " couldn't sign in: " + why;
    }
}

void CliLogin::cancel()
{
    std::lock_guard lock(m_mutex);
    if (m_view.state == CliLoginState::SignedIn || m_view.state == CliLoginState::Failed
        || m_view.state == CliLoginState::Cancelled)
        return;
    m_view.state = CliLoginState::Cancelled;
    m_view.message.reset();
    m_cancel.cancel();
    m_changed.notify_all();
}

void CliLogin::submit(const std::string& code)
{
    std::string trimmed = code;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
        trimmed.pop_back();
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
        trimmed.erase(trimmed.begin());
    const bool plain = !trimmed.empty() && trimmed.size() <= 4096
        && std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return static_cast<unsigned char>(c) > ' ' && c != 0x7f; });
    std::lock_guard lock(m_mutex);
    if (m_view.state != CliLoginState::Waiting)
        throw AiError("Nothing is waiting for a code", AiErrorKind::Bad);
    if (!plain)
        throw AiError("That code doesn't look right", AiErrorKind::Bad);
    if (!m_child->writeInput(trimmed + "\n", platform::Clock::now() + std::chrono::seconds(5)))
        throw AiError("Nothing is waiting for a code", AiErrorKind::Bad);
    m_view.state = CliLoginState::Checking;
    m_changed.notify_all();
}

CliLoginView CliLogin::view() const
{
    std::lock_guard lock(m_mutex);
    return m_view;
}

bool CliLogin::hasEnded() const
{
    const auto state = view().state;
    return state == CliLoginState::SignedIn || state == CliLoginState::Failed || state == CliLoginState::Cancelled;
}

} // namespace ostrel::ai

namespace ostrel::ai {

bool CliLogin::waitFor(const std::function<bool(const CliLoginView&)>& condition, platform::Deadline deadline) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_until(lock, deadline, [&] { return condition(m_view); });
}

} // namespace ostrel::ai
