#pragma once
// Doubles for the phone-control tests: the settings store in memory, and the service's options
// around it for a relay of the test's own.

#include "OstrelAppCore/Phone/PhoneControlService.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::core::testing {

// `values` may be read and set by the test directly while the service is idle.
class MemoryPhoneStore final : public phonecontrol::PhoneSettingsStore {
public:
    std::optional<std::string> get(const std::string& key) override
    {
        std::lock_guard lock(m_lock);
        const auto found = values.find(key);
        return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    void set(const std::string& key, const std::optional<std::string>& value) override
    {
        std::lock_guard lock(m_lock);
        if (value)
            values[key] = *value;
        else
            values.erase(key);
    }
    std::map<std::string, std::string> values;

private:
    std::mutex m_lock;
};

// A relay for what one test sends: every other call does nothing and finds nothing, and
// `send`, left to the test, is the one it must give.
class SendOnlyRelay : public phonecontrol::PhoneRelay {
public:
    std::vector<phonecontrol::RelayMessage> receive(const phonecontrol::Uuid&, phonecontrol::PhoneDirection, int64_t) override
    {
        return {};
    }
    void deleteMessage(int64_t) override {}
    std::vector<phonecontrol::PairRequest> pairRequests(const phonecontrol::Uuid&) override { return {}; }
    bool commit(const phonecontrol::Uuid&, const std::string&) override { return false; }
    bool offer(const phonecontrol::Uuid&, const std::string&, const std::string&) override { return false; }
    void answerRequest(const phonecontrol::Uuid&, const std::string&, const std::optional<std::string>&) override {}
    void addPair(const phonecontrol::Uuid&, const phonecontrol::Uuid&, const phonecontrol::Uuid&, const std::string&,
                 const std::string&) override
    {
    }
    void revokePair(const phonecontrol::Uuid&) override {}
    std::vector<phonecontrol::PairRow> pairs(const phonecontrol::Uuid&) override { return {}; }
};

// A service of the computer "Desk" over `store` and `relay`, logging into `logs` and doing
// its main-thread work in place.
inline PhoneControlService::Options phoneServiceOptions(std::shared_ptr<phonecontrol::PhoneSettingsStore> store,
                                                        std::shared_ptr<phonecontrol::PhoneRelay> relay,
                                                        const std::filesystem::path& logs, int64_t logLimit = 100000)
{
    PhoneControlService::Options options;
    options.store = std::move(store);
    options.relay = std::move(relay);
    options.deviceId = phonecontrol::Uuid::random();
    options.pcName = "Desk";
    options.log = std::make_shared<PhoneLog>(logs, logLimit);
    options.random = std::make_shared<phonecontrol::SystemPhoneRandom>();
    options.onMain = [](std::function<void()> work) { work(); };
    return options;
}

} // namespace ostrel::core::testing
