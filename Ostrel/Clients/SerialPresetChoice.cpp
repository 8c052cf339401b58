#include "Ostrel/Clients/SerialPresetChoice.h"

#include "OstrelPlatform/Error.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelPlatform/Text.h"

namespace ostrel::app {

// One detection: its cancellation, and what the worker hands back to the main thread.
struct SerialPresetChoice::Run {
    platform::CancelSource cancel;
    std::optional<core::AutoDetectResult> result;
    std::optional<std::string> failure;
    bool cancelled = false;
};

SerialPresetChoice::SerialPresetChoice(std::shared_ptr<ClientDialogModel> model, std::vector<core::SerialPreset> presets,
                                       ProbeMaker makeProbe)
    : m_model(std::move(model)), m_presets(std::move(presets)), m_makeProbe(std::move(makeProbe))
{
    if (!m_makeProbe)
        m_makeProbe = [] { return std::make_unique<core::SerialSessionProbe>(); };
}

SerialPresetChoice::~SerialPresetChoice()
{
    if (m_run)
        m_run->cancel.cancel();
}

std::optional<core::SerialLine> SerialPresetChoice::line() const
{
    const auto baud = ClientNumbers::parse(m_model->baud.get());
    if (!baud)
        return std::nullopt;
    return core::SerialLine{*baud, m_model->dataBits.get(), m_model->parity.get(), m_model->stopBits.get(),
                            m_model->flowControl.get()};
}

std::string SerialPresetChoice::selection() const
{
    const auto shown = core::SerialPresets::shown(line(), m_chosen, m_presets);
    return shown ? shown->id : std::string();
}

void SerialPresetChoice::choose(const std::string& id)
{
    m_detectNote.reset();
    m_chosen.reset();
    for (const auto& preset : m_presets)
        if (preset.id == id) {
            m_chosen = preset.id;
            m_model->baud.set(std::to_string(preset.baud));
            m_model->dataBits.set(preset.dataBits);
            m_model->parity.set(preset.parity);
            m_model->stopBits.set(preset.stopBits);
            m_model->flowControl.set(preset.flowControl);
            break;
        }
    if (changed)
        changed();
}

std::string SerialPresetChoice::note() const
{
    if (m_detectNote)
        return *m_detectNote;
    const auto shown = core::SerialPresets::shown(line(), m_chosen, m_presets);
    return shown ? shown->help() : std::string();
}

void SerialPresetChoice::setNote(std::optional<std::string> note)
{
    m_detectNote = std::move(note);
    if (changed)
        changed();
}

void SerialPresetChoice::detect()
{
    if (m_run)
        return;
    const std::string port = platform::Text::trimWhitespace(m_model->serialPort.get());
    if (port.empty()) {
        setNote("Pick a port first.");
        return;
    }
    auto run = std::make_shared<Run>();
    m_run = run;
    if (changed)
        changed();
    // The worker holds the run, never this row: a row dropped meanwhile cancelled the run,
    // and the main thread's steps below find it is no longer the row's run.
    const std::weak_ptr<Run> weak = run;
    platform::TaskPool::shared().post([this, run, weak, port, probe = std::shared_ptr(m_makeProbe())] {
        const auto trying = [this, weak](int64_t rate) {
            platform::MainQueue::post([this, weak, rate] {
                if (const auto live = weak.lock(); live && !live->cancel.isCancelled() && m_run == live)
                    setNote("Trying " + std::to_string(rate) + "\u2026");
            });
        };
        try {
            run->result = core::SerialAutoDetect::run(*probe, port, core::SerialAutoDetect::commonRates, trying,
                                                      run->cancel.token());
        } catch (const CancelledError&) {
            run->cancelled = true;
        } catch (const std::exception& failure) {
            run->failure = core::SerialAutoDetect::failure(failure);
        }
        platform::MainQueue::post([this, weak] {
            if (const auto live = weak.lock(); live && !live->cancel.isCancelled() && m_run == live)
                finish(live);
        });
    });
}

void SerialPresetChoice::finish(const std::shared_ptr<Run>& run)
{
    m_run.reset();
    if (run->result) {
        if (run->result->best)
            m_model->baud.set(std::to_string(*run->result->best));
        setNote(core::SerialAutoDetect::message(*run->result));
    } else if (run->failure) {
        setNote(*run->failure);
    } else {
        setNote(std::nullopt);
    }
}

} // namespace ostrel::app
