#include "OstrelAppCore/VaultCopy/TransferOriginModel.h"

#include "OstrelAppCore/VaultCopy/PcTransferWords.h"
#include "OstrelPlatform/MainQueue.h"

#include <algorithm>
#include <cmath>

namespace ostrel::core {

using pairing::OriginState;
using pairing::TransferError;
using pairing::Words::forError;

TransferOriginModel::TransferOriginModel(VaultProvider vault, std::string accountId, std::string deviceName,
                                         pairing::TransferOptions options,
                                         std::function<void(const pairing::TransferAudit&)> audit, Maker make)
    : m_vault(std::move(vault)), m_accountId(std::move(accountId)), m_deviceName(std::move(deviceName)),
      m_options(std::move(options)), m_audit(std::move(audit)), m_make(make ? std::move(make) : defaultMaker())
{
}

TransferOriginModel::Maker TransferOriginModel::defaultMaker()
{
    return [](pairing::TransferOrigin::ContentsProvider contents, const std::string& accountId,
              const std::string& deviceName, const pairing::TransferOptions& options) {
        return pairing::TransferOrigin::make(std::move(contents), accountId, deviceName, options);
    };
}

TransferOriginModel::VaultProvider TransferOriginModel::holdingWeakly(const std::shared_ptr<vault::VaultStore>& store)
{
    return [weak = std::weak_ptr(store)] { return weak.lock(); };
}

pairing::TransferContents TransferOriginModel::contentsOf(const VaultProvider& vault)
{
    const auto store = vault ? vault() : nullptr;
    if (!store)
        throw pairing::TransferException(TransferError::cancelled);
    const auto gate = store->lock();
    const auto data = store->data();
    if (!data)
        throw pairing::TransferException(TransferError::cancelled);
    const vault::VaultSummary summary = data->summary();
    return {data->toJson(), summary.hosts + summary.folders + summary.snippets + summary.accounts + summary.favorites};
}

void TransferOriginModel::begin()
{
    close();
    m_asked.reset();
    auto origin = m_make([vault = m_vault] { return contentsOf(vault); }, m_accountId, m_deviceName, m_options);
    const std::weak_ptr<TransferOriginModel> weak = weak_from_this();
    origin->setOnStateChanged([weak](OriginState state) {
        platform::MainQueue::post([weak, state] {
            if (const auto self = weak.lock())
                self->stateChanged(state);
        });
    });
    origin->setOnApprovalRequested([weak](pairing::ApprovalRequest request) {
        platform::MainQueue::post([weak, request] {
            if (const auto self = weak.lock())
                self->approvalRequested(request);
        });
    });
    origin->setOnProgress([weak](pairing::TransferProgress progress) {
        platform::MainQueue::post([weak, progress] {
            if (const auto self = weak.lock())
                self->progressed(progress);
        });
    });
    origin->setOnAudit([weak](pairing::TransferAudit record) {
        platform::MainQueue::post([weak, record] {
            if (const auto self = weak.lock(); self && self->m_audit)
                self->m_audit(record);
        });
    });
    try {
        origin->start();
    } catch (const std::exception&) {
        origin->dispose();
        setPhase(Failed{std::string(PcTransferWords::originCouldNotStart)});
        return;
    }
    m_origin = std::move(origin);
    m_pin = m_origin->pinDisplay();
    setPhase(Waiting{});
    tick();
}

void TransferOriginModel::tick()
{
    if (!m_origin || !std::holds_alternative<Waiting>(m_phase))
        return;
    const int64_t left = m_origin->remainingMs();
    m_secondsText = PcTransferWords::seconds(left);
    const double life = m_origin->pinLife() * 1000;
    const double fraction = life > 0 ? static_cast<double>(left) / life : 0;
    m_remaining = std::isnan(fraction) ? 0 : std::clamp(fraction, 0.0, 1.0);
    changed();
}

void TransferOriginModel::allow()
{
    if (m_origin)
        m_origin->allow();
}

bool TransferOriginModel::cancel()
{
    if (std::holds_alternative<Asking>(m_phase) || std::holds_alternative<Sending>(m_phase)) {
        if (m_origin)
            m_origin->cancel();
        return false;
    }
    if (std::holds_alternative<Waiting>(m_phase) && m_origin)
        m_origin->cancel();
    return true;
}

void TransferOriginModel::close()
{
    if (!m_origin)
        return;
    auto origin = std::move(m_origin);
    m_origin = nullptr;
    origin->setOnStateChanged(nullptr);
    origin->setOnApprovalRequested(nullptr);
    origin->setOnProgress(nullptr);
    origin->setOnAudit(nullptr);
    origin->dispose();
}

std::string TransferOriginModel::doneText() const
{
    if (const auto* done = std::get_if<Done>(&m_phase))
        return PcTransferWords::done(done->on);
    return "";
}

int TransferOriginModel::listeningPort() const
{
    return m_origin ? m_origin->port() : 0;
}

void TransferOriginModel::approvalRequested(const pairing::ApprovalRequest& request)
{
    m_asked = request;
    setPhase(Asking{request.deviceName, request.address});
}

void TransferOriginModel::progressed(const pairing::TransferProgress& progress)
{
    if (std::holds_alternative<Sending>(m_phase) && progress.total >= 1)
        setPhase(Sending{static_cast<int>(progress.done * 100 / progress.total)});
}

void TransferOriginModel::stateChanged(OriginState state)
{
    switch (state) {
    case OriginState::waiting:
        if (std::holds_alternative<Starting>(m_phase))
            setPhase(Waiting{});
        break;
    case OriginState::authenticating:
    case OriginState::awaitingApproval:
        break;
    case OriginState::sending:
        setPhase(Sending{0});
        break;
    case OriginState::done:
        m_copied = true;
        setPhase(Done{m_asked ? m_asked->deviceName : "the other PC"});
        break;
    case OriginState::declined:
        setPhase(Failed{std::string(PcTransferWords::originDeclined)});
        break;
    case OriginState::failed:
        setPhase(Failed{std::string(PcTransferWords::originFailed)});
        break;
    case OriginState::expired:
        setPhase(Failed{forError(TransferError::pinExpired)});
        break;
    case OriginState::cancelled:
        if (m_asked && !std::holds_alternative<Failed>(m_phase) && !std::holds_alternative<Done>(m_phase))
            setPhase(Failed{forError(TransferError::cancelled)});
        break;
    case OriginState::tooManyAttempts:
        setPhase(Failed{forError(TransferError::tooManyAttempts)});
        break;
    }
}

void TransferOriginModel::setPhase(Phase phase)
{
    m_phase = std::move(phase);
    changed();
}

void TransferOriginModel::changed()
{
    if (onChanged)
        onChanged();
}

} // namespace ostrel::core
