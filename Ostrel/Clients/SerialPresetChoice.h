#pragma once
// What the serial preset row of the client dialog decides: which preset the menu shows for the
// line the form holds, what picking one writes, and "Detect speed", which probes the chosen
// port at the common speeds off the main thread and writes the best one into the baud field.
// The note under the row shows the detection's latest message, else the shown preset's help.
// Dropping the row cancels a running detection; nothing it finds later is applied.
// Main thread.

#include "Ostrel/Clients/ClientDialogModel.h"
#include "OstrelAppCore/Serial/SerialAutoDetect.h"
#include "OstrelAppCore/Serial/SerialPresets.h"
#include "OstrelPlatform/CancelToken.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::app {

class SerialPresetChoice {
public:
    using ProbeMaker = std::function<std::unique_ptr<core::SerialProbe>()>;
    // `presets`: the catalogue; `makeProbe`: the port probe of each detection (the real one
    // with its default waits unless given).
    SerialPresetChoice(std::shared_ptr<ClientDialogModel> model,
                       std::vector<core::SerialPreset> presets = core::SerialPresets::all(), ProbeMaker makeProbe = {});
    ~SerialPresetChoice();
    SerialPresetChoice(const SerialPresetChoice&) = delete;
    SerialPresetChoice& operator=(const SerialPresetChoice&) = delete;

    // Told after every change of the row's own state (the note, the detection).
    std::function<void()> changed;

    const std::vector<core::SerialPreset>& presets() const { return m_presets; }
    // The form's line; nothing while the baud field is not a number.
    std::optional<core::SerialLine> line() const;
    // The id of the preset the menu shows, or empty for "Custom".
    std::string selection() const;
    // An id of the catalogue writes that preset's five values; any other id writes nothing.
    void choose(const std::string& id);
    std::string note() const;
    bool isDetecting() const { return m_run != nullptr; }
    void detect();

    static constexpr const char* detectHelp = "Tries 9600, 115200, 38400, 57600, 19200 and 4800 on the chosen port, "
                                              "sends Enter, and picks the speed that prints readable text";

private:
    struct Run;
    void finish(const std::shared_ptr<Run>& run);
    void setNote(std::optional<std::string> note);

    std::shared_ptr<ClientDialogModel> m_model;
    std::vector<core::SerialPreset> m_presets;
    ProbeMaker m_makeProbe;
    std::optional<std::string> m_chosen;
    std::optional<std::string> m_detectNote;
    std::shared_ptr<Run> m_run;
};

} // namespace ostrel::app
