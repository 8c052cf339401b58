#include "OstrelData/SupabaseClient.h"

#include "OstrelPlatform/Http.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <charconv>
#include <chrono>

namespace ostrel::data {

namespace {

constexpr auto RequestTimeout = std::chrono::seconds(30);
constexpr auto UploadTimeout = std::chrono::seconds(60);
constexpr auto RefreshMargin = std::chrono::seconds(60);

SupabaseError notSignedIn()
{
    return SupabaseError("Not signed in.", 401);
}

SupabaseError invalidAddress()
{
    return SupabaseError("The request address is not valid.");
}

std::shared_ptr<platform::Http> defaultHttp()
{
    platform::Http::Options options;
    options.timeout = RequestTimeout;
    options.defaultHeaders = {{"User-Agent", "Ostrel/0.1"}};
    return std::make_shared<platform::Http>(options);
}

std::optional<std::string> textMember(const JSONObject& object, std::string_view key)
{
    const JSONValue* member = object.find(key);
    return member ? member->stringValue() : std::nullopt;
}

// One mapping of transport failures for every request of the client.
[[noreturn]] void throwTransportFailure(const platform::HttpError& failure)
{
    switch (failure.kind()) {
    case platform::HttpError::Kind::Timeout:
        throw SupabaseError("The Ostrel database took too long to answer.", 0, "timeout");
    case platform::HttpError::Kind::Cancelled:
        throw failure;
    case platform::HttpError::Kind::InvalidUrl:
        throw invalidAddress();
    case platform::HttpError::Kind::TooLarge:
        throw SupabaseError("The Ostrel database sent an answer too large to read (more than "
                            + std::to_string(SupabaseClient::maxAnswerBytes >> 20) + " MiB).");
    case platform::HttpError::Kind::Network:
        break;
    }
    throw SupabaseError(std::string("Can't reach the Ostrel database. Check your connection. (") + failure.what() + ")",
                        0, "network");
}

// The address of a request; refused before anything is sent when it does not parse or would
// carry the person's tokens in the clear to another machine.
std::string requestAddress(const SupabaseConfig& config, std::string_view path)
{
    std::string address = config.url + std::string(path);
    if (!platform::Http::isValidUrl(address) || !SupabaseConfig::isAllowedAddress(address))
        throw invalidAddress();
    return address;
}

// The answer's status, with its body as text: read into the text as it arrives, within the
// bound, so the reader is handed it without a copy.
struct Answer {
    int status = 0;
    std::string text;
};

Answer perform(platform::Http& http, platform::HttpRequest request)
{
    request.maxBodyBytes = SupabaseClient::maxAnswerBytes;
    Answer answer;
    try {
        answer.status = http.stream(
                                request,
                                [&](const platform::HttpResponse& head) {
                                    const auto length = head.header("Content-Length");
                                    size_t announced = 0;
                                    if (length && !head.header("Content-Encoding")
                                        && std::from_chars(length->data(), length->data() + length->size(), announced).ec
                                               == std::errc()
                                        && announced <= SupabaseClient::maxAnswerBytes)
                                        answer.text.reserve(announced);
                                },
                                [&](ByteView piece) {
                                    answer.text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                                    return true;
                                })
                            .status;
    } catch (const platform::HttpError& failure) {
        throwTransportFailure(failure);
    }
    return answer;
}

} // namespace

SupabaseClient::SupabaseClient(SupabaseConfig config, std::shared_ptr<platform::Http> http)
    : m_config(std::move(config)), m_http(http ? std::move(http) : defaultHttp())
{
}

SupabaseClient::~SupabaseClient() = default;

std::optional<AuthSession> SupabaseClient::session() const
{
    std::lock_guard lock(m_lock);
    return m_current;
}

SupabaseClient::SessionCallback SupabaseClient::sessionChanged() const
{
    std::lock_guard lock(m_lock);
    return m_onChange;
}

void SupabaseClient::setSessionChanged(SessionCallback callback)
{
    std::lock_guard lock(m_lock);
    m_onChange = std::move(callback);
}

bool SupabaseClient::store(const std::optional<AuthSession>& session, std::optional<uint64_t> expected)
{
    SessionCallback notify;
    {
        std::lock_guard lock(m_lock);
        if (expected && *expected != m_generation)
            return false;
        m_current = session;
        ++m_generation;
        notify = m_onChange;
    }
    if (notify)
        notify(session);
    return true;
}

AuthSession SupabaseClient::setSession(AuthSession session)
{
    store(session, std::nullopt);
    return session;
}

AuthSession SupabaseClient::parseSession(const JSONValue& json)
{
    const SupabaseError notUnderstood("The sign-in answer was not understood.");
    const JSONObject* object = json.objectValue();
    const JSONValue* userValue = object ? object->find("user") : nullptr;
    const JSONObject* user = userValue ? userValue->objectValue() : nullptr;
    if (!user)
        throw notUnderstood;
    auto accessToken = textMember(*object, "access_token");
    auto refreshToken = textMember(*object, "refresh_token");
    auto id = textMember(*user, "id");
    if (!accessToken || !refreshToken || !id)
        throw notUnderstood;

    AuthSession session;
    session.accessToken = std::move(*accessToken);
    session.refreshToken = std::move(*refreshToken);
    session.user.id = std::move(*id);
    if (const JSONValue* metadata = user->find("user_metadata"); metadata && metadata->objectValue())
        if (const JSONValue* flag = metadata->find("must_change_password"))
            session.user.mustChangePassword = flag->boolValue().value_or(false);
    const JSONValue* expiresIn = object->find("expires_in");
    const int64_t seconds = expiresIn && expiresIn->intValue() ? *expiresIn->intValue() : 3600;
    session.expiresAt = std::chrono::system_clock::now() + std::chrono::seconds(seconds);
    session.user.email = textMember(*user, "email");
    if (const JSONValue* confirmed = user->find("email_confirmed_at")) {
        if (const Timestamp* stamp = confirmed->timeValue())
            session.user.emailConfirmedAt = *stamp;
        else if (confirmed->kind() == JSONValue::Kind::String)
            session.user.emailConfirmedAt = Timestamp::parse(*confirmed->stringValue());
    }
    session.user.factors = MfaFactor::parseList(user->find("factors"));
    return session;
}

std::string SupabaseClient::accessToken()
{
    std::shared_future<AuthSession> pending;
    std::optional<std::promise<AuthSession>> mine;
    std::string refreshToken;
    uint64_t generation = 0;
    {
        std::lock_guard lock(m_lock);
        if (!m_current)
            throw notSignedIn();
        if (m_current->expiresAt - std::chrono::system_clock::now() > RefreshMargin)
            return m_current->accessToken;
        if (m_refreshing) {
            pending = *m_refreshing;
            ++m_refreshCallers;
        } else {
            mine.emplace();
            pending = mine->get_future().share();
            m_refreshing = pending;
            m_refreshCallers = 1;
            refreshToken = m_current->refreshToken;
            generation = m_generation;
        }
    }
    if (mine) {
        // This caller runs the one refresh; the others wait on the same result.
        try {
            mine->set_value(refreshFrom(refreshToken, generation));
        } catch (...) {
            mine->set_exception(std::current_exception());
        }
        std::lock_guard lock(m_lock);
        m_refreshing.reset();
        m_refreshCallers = 0;
    }
    return pending.get().accessToken;
}

size_t SupabaseClient::refreshCallers() const
{
    std::lock_guard lock(m_lock);
    return m_refreshCallers;
}

AuthSession SupabaseClient::refresh(const std::string& refreshToken)
{
    uint64_t generation;
    {
        std::lock_guard lock(m_lock);
        generation = m_generation;
    }
    return refreshFrom(refreshToken, generation);
}

AuthSession SupabaseClient::refreshFrom(const std::string& refreshToken, uint64_t generation)
{
    std::optional<JSONValue> answer;
    try {
        answer = send("POST", "/auth/v1/token?grant_type=refresh_token",
                      JSONValue::obj({{"refresh_token", refreshToken}}));
    } catch (const SupabaseError&) {
        // A sign-out while the refresh travelled ends the session on the server too, so the
        // refresh may fail for that reason: the caller is told what happened, not the symptom.
        std::lock_guard lock(m_lock);
        if (generation != m_generation && !m_current)
            throw notSignedIn();
        throw;
    }
    if (!answer)
        throw SupabaseError("The request failed (empty answer).");
    AuthSession session = parseSession(*answer);
    if (!store(session, generation))
        throw notSignedIn();
    return session;
}

void SupabaseClient::revoke(const std::optional<std::string>& accessToken)
{
    if (!accessToken || accessToken->empty())
        return;
    try {
        send("POST", "/auth/v1/logout?scope=local", JSONValue(JSONObject{}), *accessToken);
    } catch (const std::exception&) {
        // Best effort: the token runs out on its own.
    }
}

void SupabaseClient::signOut()
{
    std::optional<std::string> token;
    SessionCallback notify;
    {
        std::lock_guard lock(m_lock);
        if (m_current)
            token = m_current->accessToken;
        m_current.reset();
        ++m_generation;
        notify = m_onChange;
    }
    if (notify)
        notify(std::nullopt);
    if (token)
        revoke(token);
}

bool SupabaseClient::isOffline(const std::exception& error)
{
    const auto* backend = dynamic_cast<const SupabaseError*>(&error);
    return backend && (backend->code() == "network" || backend->code() == "timeout");
}

bool SupabaseClient::isOffline(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isOffline(e);
    } catch (...) {
    }
    return false;
}

std::optional<JSONValue> SupabaseClient::send(std::string_view method, std::string_view path,
                                              const std::optional<JSONValue>& body,
                                              const std::optional<std::string>& bearer,
                                              const std::optional<std::string>& prefer)
{
    platform::HttpRequest request;
    request.method = std::string(method);
    request.url = requestAddress(m_config, path);
    // The 30-second limit of a request is the client's own Http's (set in defaultHttp); a
    // caller that brings its own Http brings its own limits.
    request.headers.emplace_back("apikey", m_config.publishableKey);
    if (bearer)
        request.headers.emplace_back("Authorization", "Bearer " + *bearer);
    if (prefer)
        request.headers.emplace_back("Prefer", *prefer);
    if (body) {
        request.body = toBytes(body->text());
        request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    }

    Answer response = perform(*m_http, std::move(request));
    if (response.status < 200 || response.status > 299)
        throw error(platform::Text::repairUtf8(response.text), response.status);
    if (platform::Text::trimWhitespaceAndNewlines(response.text).empty())
        return std::nullopt;
    // The text is given to the reader: the rows' long strings then point into it instead of
    // each being copied again.
    try {
        return JSONValue::parseTaking(std::move(response.text));
    } catch (const JSONValue::ParseError&) {
        throw SupabaseError("The Ostrel database sent an answer that could not be read.", response.status);
    }
}

SupabaseError SupabaseClient::error(std::string_view text, int status)
{
    const std::string fallback = "The request failed (" + std::to_string(status) + ").";
    std::optional<JSONValue> parsed;
    try {
        parsed = JSONValue::parse(text);
    } catch (const JSONValue::ParseError&) {
    }
    const JSONObject* object = parsed ? parsed->objectValue() : nullptr;
    if (!object)
        return SupabaseError(fallback, status);
    std::optional<std::string> message;
    for (const char* key : {"msg", "message", "error_description", "error"})
        if ((message = textMember(*object, key)))
            break;
    // Only text codes count: the REST interface's numeric "code" is a status, not a code.
    const auto codeOf = [&](std::string_view key) -> std::optional<std::string> {
        const JSONValue* member = object->find(key);
        return member && member->kind() == JSONValue::Kind::String ? member->stringValue() : std::nullopt;
    };
    auto code = codeOf("error_code");
    if (!code)
        code = codeOf("code");
    return SupabaseError(message.value_or(fallback), status, std::move(code));
}

std::string SupabaseClient::tablePath(std::string_view table, std::string_view query, bool alwaysQuestionMark) const
{
    std::string path = "/rest/v1/" + RestQuery::value(table);
    if (alwaysQuestionMark || !query.empty())
        path += "?" + std::string(query);
    return path;
}

std::optional<JSONValue> SupabaseClient::sendRows(std::string_view method, std::string_view table, std::string_view query,
                                                  const std::optional<JSONValue>& body,
                                                  const std::optional<std::string>& prefer)
{
    const bool hasQuery = method == "GET" || method == "PATCH" || method == "DELETE";
    const std::string path = tablePath(table, query, hasQuery);
    const std::string token = accessToken();
    return send(method, path, body, token, prefer);
}

JSONValue::Array SupabaseClient::arrayOf(const std::optional<JSONValue>& answer)
{
    if (answer)
        if (const auto* array = answer->arrayValue())
            return *array;
    return {};
}

void SupabaseClient::insertOnly(std::string_view table, const JSONValue& row)
{
    sendRows("POST", table, {}, row, std::string("return=minimal"));
}

int64_t SupabaseClient::update(std::string_view table, std::string_view filter, const JSONValue& patch)
{
    return static_cast<int64_t>(arrayOf(sendRows("PATCH", table, filter, patch, std::string("return=representation"))).size());
}

int64_t SupabaseClient::deleteRows(std::string_view table, std::string_view filter)
{
    return static_cast<int64_t>(
        arrayOf(sendRows("DELETE", table, filter, std::nullopt, std::string("return=representation"))).size());
}

std::optional<JSONValue> SupabaseClient::rpc(std::string_view name, const JSONValue& arguments)
{
    const std::string token = accessToken();
    return send("POST", "/rest/v1/rpc/" + RestQuery::value(name), arguments, token);
}

std::optional<JSONValue> SupabaseClient::rpcAnon(std::string_view name, const JSONValue& arguments)
{
    return send("POST", "/rest/v1/rpc/" + RestQuery::value(name), arguments);
}

void SupabaseClient::postRows(std::string_view table, const JSONValue& rows, const std::optional<std::string>& query,
                              const std::string& prefer)
{
    sendRows("POST", table, query.value_or(""), rows, prefer);
}

void SupabaseClient::uploadObject(std::string_view bucket, std::string_view path, ByteView bytes)
{
    // Each segment is encoded on its own so the "/" between them stay, and "." or ".." cannot
    // step out of the bucket.
    std::string objectPath;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (segment.empty() || segment == "." || segment == "..")
            throw invalidAddress();
        if (!objectPath.empty())
            objectPath += '/';
        objectPath += RestQuery::value(segment);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    if (bucket.empty())
        throw invalidAddress();

    platform::HttpRequest request;
    request.method = "POST";
    request.url = requestAddress(m_config, "/storage/v1/object/" + RestQuery::value(bucket) + "/" + objectPath);
    request.timeout = UploadTimeout;
    request.headers.emplace_back("apikey", m_config.publishableKey);
    const std::string token = accessToken();
    request.headers.emplace_back("Authorization", "Bearer " + token);
    request.headers.emplace_back("x-upsert", "false");
    request.headers.emplace_back("Content-Type", "application/octet-stream");
    request.body = Bytes(bytes.begin(), bytes.end());

    const Answer response = perform(*m_http, std::move(request));
    if (response.status < 200 || response.status > 299) {
        // The storage routes answer a refusal with HTTP 400 and its own status in the body.
        const std::string text = platform::Text::repairUtf8(response.text);
        int status = response.status;
        try {
            const auto body = JSONValue::parse(text);
            if (const JSONValue* code = body.find("statusCode")) {
                const std::string digits = code->stringValue().value_or(code->text());
                if (digits.size() == 3 && digits[0] >= '4' && digits[0] <= '5'
                    && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    status = std::stoi(digits);
            }
        } catch (const JSONValue::ParseError&) {
        }
        throw error(text, status);
    }
}

} // namespace ostrel::data
