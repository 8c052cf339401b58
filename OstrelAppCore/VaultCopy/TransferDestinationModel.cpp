#include "OstrelAppCore/VaultCopy/TransferDestinationModel.h"

#include "OstrelAppCore/VaultCopy/PcTransferWords.h"
#include "OstrelPairing/SocketTools.h"
#include "OstrelPairing/TransferPin.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <set>

namespace ostrel::core {

using pairing::TransferError;
using pairing::TransferException;
using pairing::Words::forError;

TransferDestinationModel::TransferDestinationModel(std::string accountId, std::string deviceName,
                                                   pairing::TransferOptions options,
                                                   std::shared_ptr<pairing::PcDiscovery> discovery, Receive receive,
                                                   Received onReceived)
    : m_accountId(std::move(accountId)), m_deviceName(std::move(deviceName)), m_options(std::move(options)),
      m_discovery(std::move(discovery)), m_receive(receive ? std::move(receive) : defaultReceive()),
      m_onReceived(std::move(onReceived))
{
}

TransferDestinationModel::Receive TransferDestinationModel::defaultReceive()
{
    return [](const pairing::DestinationRequest& request, const pairing::TransferOptions& options,
              const pairing::TransferDestination::Progress& progress, const platform::CancelToken& cancel) {
        return pairing::TransferDestination::receive(request, options, progress, cancel);
    };
}

TransferDestinationModel::~TransferDestinationModel()
{
    m_poll.cancel();
}

void TransferDestinationModel::startListening()
{
    if (m_discovery)
        m_discovery->start();
    refresh();
    m_poll.cancel();
    m_poll = platform::MainQueue::every(std::chrono::milliseconds(500), [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->refresh();
    });
}

void TransferDestinationModel::stopListening()
{
    m_poll.cancel();
    m_poll = {};
    if (m_discovery)
        m_discovery->stop();
}

namespace {

// What the dialog shows of a found computer; its latest beacon's time changes every second
// and is not shown, so it alone changes nothing on screen.
bool sameAsShown(const std::vector<pairing::FoundPc>& a, const std::vector<pairing::FoundPc>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const pairing::FoundPc& x, const pairing::FoundPc& y) {
        return x.name == y.name && x.address == y.address && x.port == y.port && x.tag == y.tag;
    });
}

template <class Row>
bool idsAreSound(const std::vector<Row>& rows)
{
    std::set<data::Guid> seen;
    for (const auto& row : rows)
        if (row.id == data::Guid() || !seen.insert(row.id).second)
            return false;
    return true;
}

} // namespace

void TransferDestinationModel::refresh()
{
    if (!m_discovery)
        return;
    std::vector<pairing::FoundPc> list = m_discovery->current();
    bool different = !sameAsShown(list, m_found);
    m_found = std::move(list);
    const auto& current = m_found;
    if (m_chosen && std::none_of(current.begin(), current.end(), [&](const pairing::FoundPc& pc) {
            return pc.address == m_chosen->address && pc.port == m_chosen->port;
        })) {
        m_chosen.reset();
        different = true;
    }
    if (different)
        changed();
}

void TransferDestinationModel::setAddress(std::string address)
{
    m_address = std::move(address);
    if (!platform::Text::trimWhitespace(m_address).empty())
        m_chosen.reset();
}

void TransferDestinationModel::choose(const pairing::FoundPc& pc)
{
    m_chosen = pc;
    m_address.clear();
    m_message.clear();
    changed();
}

void TransferDestinationModel::start()
{
    if (m_task)
        return;
    const auto pin = pairing::TransferPin::normalize(m_pin);
    if (!pin) {
        m_message = forError(TransferError::badPinFormat);
        changed();
        return;
    }
    pairing::DestinationRequest request{"", 0, *pin, m_accountId, m_deviceName, std::nullopt};
    if (!platform::Text::trimWhitespace(m_address).empty()) {
        const auto target = pairing::TransferDestination::parseTarget(m_address);
        if (!target) {
            m_message = std::string(PcTransferWords::badAddress);
            changed();
            return;
        }
        request.host = target->first;
        request.port = target->second;
    } else if (m_chosen) {
        request.host = m_chosen->address.text();
        request.port = m_chosen->port;
        request.sessionTag = m_chosen->tag;
    } else {
        m_message = std::string(PcTransferWords::pickOne);
        changed();
        return;
    }
    m_message.clear();
    m_phase = Working{"Connecting\u2026", 0};
    m_task.emplace();
    changed();
    pairing::SocketTools::queue().post([weak = weak_from_this(), request, cancel = m_task->token()] {
        const auto self = weak.lock();
        if (!self)
            return;
        auto progress = [weak](pairing::TransferProgress p) {
            platform::MainQueue::post([weak, p] {
                if (const auto model = weak.lock())
                    model->progressed(p);
            });
        };
        Outcome outcome = runCopy(self->m_receive, request, self->m_options, progress, cancel);
        platform::MainQueue::post([self, outcome = std::move(outcome)]() mutable { self->finished(std::move(outcome)); });
    });
}

// The receive and the check of the vault that arrives, off the main thread: parsing a large
// document there would hold the window up.
TransferDestinationModel::Outcome TransferDestinationModel::runCopy(const Receive& receive,
                                                                    const pairing::DestinationRequest& request,
                                                                    const pairing::TransferOptions& options,
                                                                    const pairing::TransferDestination::Progress& progress,
                                                                    const platform::CancelToken& cancel)
{
    Outcome out;
    try {
        auto receipt = receive(request, options, progress, cancel);
        std::shared_ptr<vault::VaultData> vault;
        try {
            // The one copy of the text goes to the taking read, which wipes it.
            const auto& bytes = receipt->contents();
            std::string text = platform::Text::repairUtf8(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            vault = vault::VaultData::fromJsonTaking(std::move(text));
        } catch (const std::exception&) {
            receipt->wipe();
            throw TransferException(TransferError::badMessage);
        }
        if (vault->version >= 2) {
            receipt->wipe();
            throw TransferException(TransferError::newerVault);
        }
        if (!isSound(*vault)) {
            receipt->wipe();
            throw TransferException(TransferError::badMessage);
        }
        out.vault = std::move(vault);
        out.receipt = std::move(receipt);
    } catch (const CancelledError&) {
        out.message = forError(TransferError::cancelled);
    } catch (const TransferException& e) {
        if (e.error() != TransferError::cancelled)
            out.message = e.message();
        out.wrongPin = e.error() == TransferError::wrongPin;
    } catch (const std::exception&) {
        out.message = forError(TransferError::connectionLost);
    }
    return out;
}

// A vault this side would write itself: a version Ostrel writes, and every row's id set and
// unique within its list (a repeated or missing one would merge or lose rows on saving).
bool TransferDestinationModel::isSound(const vault::VaultData& vault)
{
    return vault.version == 1 && idsAreSound(vault.folders) && idsAreSound(vault.clients)
        && idsAreSound(vault.favorites) && idsAreSound(vault.snippets) && idsAreSound(vault.accounts)
        && idsAreSound(vault.knownHosts);
}

void TransferDestinationModel::progressed(const pairing::TransferProgress& p)
{
    if (!std::holds_alternative<Working>(m_phase))
        return;
    m_phase = Working{PcTransferWords::progress(p), p.total < 1 ? 0.0 : static_cast<double>(p.done) / static_cast<double>(p.total)};
    changed();
}

void TransferDestinationModel::finished(Outcome outcome)
{
    if (!outcome.receipt) {
        if (outcome.wrongPin)
            m_pin.clear();
        returnToInput(std::move(outcome.message));
        return;
    }
    m_audit = outcome.receipt->audit();
    m_phase = Done{};
    m_task.reset();
    changed();
    if (m_onReceived)
        m_onReceived(std::move(outcome.vault), std::move(outcome.receipt));
}

void TransferDestinationModel::returnToInput(std::string message)
{
    m_task.reset();
    m_phase = Input{};
    m_message = std::move(message);
    refresh();
    changed();
}

bool TransferDestinationModel::cancel()
{
    if (!m_task)
        return true;
    m_task->cancel();
    return false;
}

void TransferDestinationModel::close()
{
    if (m_task)
        m_task->cancel();
    stopListening();
}

void TransferDestinationModel::changed()
{
    if (onChanged)
        onChanged();
}

} // namespace ostrel::core
