#include "OstrelAppCore/VaultCopy/TransferDestinationModel.h"

#include "OstrelAppCore/VaultCopy/PcTransferWords.h"
#include "OstrelPairing/SocketTools.h"
#include "OstrelPairing/TransferPin.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Text.h"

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

void TransferDestinationModel::refresh()
{
    if (!m_discovery)
        return;
    std::vector<pairing::FoundPc> list = m_discovery->current();
    bool different = list != m_found;
    if (different)
        m_found = list;
    if (m_chosen && std::none_of(list.begin(), list.end(), [&](const pairing::FoundPc& pc) {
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
            vault = vault::VaultData::fromJson(platform::Text::repairUtf8(toString(receipt->contents())));
        } catch (const std::exception&) {
            receipt->wipe();
            throw TransferException(TransferError::badMessage);
        }
        if (vault->version >= 2) {
            receipt->wipe();
            throw TransferException(TransferError::newerVault);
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
