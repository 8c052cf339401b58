#pragma once
// A relay in memory for the link's tests: it keeps frame rows as the backend would (row ids
// given on insert, reads by pair, direction and counter in counter order, at most 50), logs
// every call with the test clock's time, and fails calls on demand.

#include "OstrelPhoneControl/PhoneRelay.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace phonetest {

using namespace ostrel::phonecontrol;

class FakeRelay final : public PhoneRelay {
public:
    struct Call {
        std::string operation;
        PhoneTime at;
    };
    using Failure = std::function<void(const std::string& operation)>;   // throws to fail the call

    explicit FakeRelay(std::function<PhoneTime()> clock) : m_clock(std::move(clock)) {}

    void send(const Uuid& pairId, PhoneDirection dir, uint64_t counter, const std::string& sealed) override
    {
        enter("send");
        std::lock_guard lock(m_lock);
        m_rows.push_back({++m_nextId, pairId, std::string(column(dir)), static_cast<int64_t>(counter), sealed});
    }
    std::vector<RelayMessage> receive(const Uuid& pairId, PhoneDirection dir, int64_t after) override
    {
        enter("receive");
        std::lock_guard lock(m_lock);
        std::vector<RelayMessage> rows;
        for (const auto& row : m_rows)
            if (row.pairId == pairId && row.dir == column(dir) && row.counter > after)
                rows.push_back(row);
        std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.counter < b.counter; });
        if (rows.size() > 50)
            rows.resize(50);
        return rows;
    }
    void deleteMessage(int64_t id) override
    {
        enter("delete");
        std::lock_guard lock(m_lock);
        std::erase_if(m_rows, [&](const RelayMessage& row) { return row.id == id; });
    }
    std::vector<PairRequest> pairRequests(const Uuid&) override
    {
        enter("pairRequests");
        std::lock_guard lock(m_lock);
        return m_requests;
    }
    // Takes the commitment over a pending request, and the key over a keyed one, as the
    // backend's rules do.
    bool commit(const Uuid& requestId, const std::string& pcCommit) override
    {
        {
            std::lock_guard lock(m_lock);
            m_commits.push_back(pcCommit);
        }
        enter("commit");
        std::lock_guard lock(m_lock);
        for (auto& request : m_requests)
            if (request.id == requestId && request.status == "pending") {
                request.status = "committed";
                request.pcCommit = pcCommit;
                return true;
            }
        return false;
    }
    bool offer(const Uuid& requestId, const std::string& pcPub, const std::string& pcNonce) override
    {
        {
            std::lock_guard lock(m_lock);
            m_offered.push_back(pcPub);
        }
        enter("offer");
        std::lock_guard lock(m_lock);
        for (auto& request : m_requests)
            if (request.id == requestId && request.status == "keyed") {
                request.status = "offered";
                request.pcPub = pcPub;
                request.pcNonce = pcNonce;
                return true;
            }
        return false;
    }
    void answerRequest(const Uuid& requestId, const std::string& status, const std::optional<std::string>&) override
    {
        enter("answerRequest");
        std::lock_guard lock(m_lock);
        m_answers.emplace_back(requestId, status);
    }
    void addPair(const Uuid&, const Uuid&, const Uuid&, const std::string&, const std::string&) override
    {
        enter("addPair");
    }
    void revokePair(const Uuid&) override { enter("revokePair"); }
    std::vector<PairRow> pairs(const Uuid&) override
    {
        enter("pairs");
        std::lock_guard lock(m_lock);
        return m_pairRows;
    }

    // What the phone writes: a row from the phone of this pair.
    int64_t put(const Uuid& pairId, const std::string& dir, int64_t counter, const std::string& sealed)
    {
        std::lock_guard lock(m_lock);
        m_rows.push_back({++m_nextId, pairId, dir, counter, sealed});
        return m_nextId;
    }
    void setRequests(std::vector<PairRequest> requests)
    {
        std::lock_guard lock(m_lock);
        m_requests = std::move(requests);
    }
    std::vector<PairRequest> requests()
    {
        std::lock_guard lock(m_lock);
        return m_requests;
    }
    // The commitments and keys written, in order, also by writes that failed.
    std::vector<std::string> commits()
    {
        std::lock_guard lock(m_lock);
        return m_commits;
    }
    std::vector<std::string> offered()
    {
        std::lock_guard lock(m_lock);
        return m_offered;
    }
    // The answers written, in order.
    std::vector<std::pair<Uuid, std::string>> answers()
    {
        std::lock_guard lock(m_lock);
        return m_answers;
    }
    void setPairRows(std::vector<PairRow> rows)
    {
        std::lock_guard lock(m_lock);
        m_pairRows = std::move(rows);
    }
    void failWith(Failure failure)
    {
        std::lock_guard lock(m_lock);
        m_failure = std::move(failure);
    }
    std::vector<RelayMessage> rows(const std::string& dir)
    {
        std::lock_guard lock(m_lock);
        std::vector<RelayMessage> out;
        for (const auto& row : m_rows)
            if (row.dir == dir)
                out.push_back(row);
        return out;
    }
    std::vector<Call> calls()
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }
    size_t count(const std::string& operation)
    {
        std::lock_guard lock(m_lock);
        return static_cast<size_t>(std::count_if(m_calls.begin(), m_calls.end(),
                                                 [&](const Call& c) { return c.operation == operation; }));
    }
    // Called inside every operation before it acts, outside the relay's lock.
    std::function<void(const std::string& operation)> onCall;

private:
    void enter(const std::string& operation)
    {
        Failure failure;
        {
            std::lock_guard lock(m_lock);
            m_calls.push_back({operation, m_clock()});
            failure = m_failure;
        }
        if (onCall)
            onCall(operation);
        if (failure)
            failure(operation);
    }

    const std::function<PhoneTime()> m_clock;
    std::mutex m_lock;
    std::vector<RelayMessage> m_rows;
    std::vector<PairRow> m_pairRows;
    std::vector<Call> m_calls;
    Failure m_failure;
    std::vector<PairRequest> m_requests;
    std::vector<std::string> m_commits;
    std::vector<std::string> m_offered;
    std::vector<std::pair<Uuid, std::string>> m_answers;
    int64_t m_nextId = 0;
};

} // namespace phonetest
