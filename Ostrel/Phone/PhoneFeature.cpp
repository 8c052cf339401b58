#include "Ostrel/Phone/PhoneFeature.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Assistant/AssistantCenter.h"
#include "Ostrel/Control/ConnectFeature.h"
#include "Ostrel/Phone/PairPhoneDialog.h"
#include "Ostrel/Phone/PhoneUI.h"
#include "Ostrel/Phone/VaultPhoneSettings.h"
#include "Ostrel/UI/WidgetSheet.h"
#include "OstrelAppCore/Demo/DemoIdentity.h"
#include "OstrelAppCore/Control/QuestionQueue.h"
#include "OstrelAppCore/Json/JsonConversion.h"
#include "OstrelAppCore/Phone/ClaudeHook.h"
#include "OstrelAppCore/Phone/ClaudeHookHandler.h"
#include "OstrelAppCore/Phone/ClaudeHookSettings.h"
#include "OstrelAppCore/Phone/PhoneAskBackend.h"
#include "OstrelAppCore/Phone/PhoneControlService.h"
#include "OstrelAppCore/Phone/PhoneLog.h"
#include "OstrelAppCore/Phone/PhoneTest.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Session/DeviceId.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelPhoneControl/SupabaseRelay.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelPlatform/Text.h"

#include <fstream>

namespace ostrel::app {

using core::ControlBridge::Reply;
using core::PhoneControlService;
using platform::MainQueue;

namespace {

constexpr int64_t LogLimit = 1'000'000;
constexpr auto TestWait = std::chrono::seconds(315);

// The value of KEY=VALUE in a machine-info file, its quotes taken off.
std::optional<std::string> machineInfo(const std::string& path, const std::string& key)
{
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind(key + "=", 0) != 0)
            continue;
        std::string value = platform::Text::trimWhitespace(line.substr(key.size() + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty())
            return value;
    }
    return std::nullopt;
}

// Claude Code's hook follows the executable when it moved: an installed hook that names
// another program is written again. Without a readable executable nothing is written. The
// file is Claude Code's, so it is read on a worker, never on the starting main thread.
void refreshClaudeHook(PhoneControlService& service, const std::vector<std::string>& arguments)
{
    if (!service.claudeHook())
        return;
    const auto home = ConnectFeature::home(arguments);
    const auto exe = core::ClaudeHookSettings::currentExecutable();
    if (!home || !exe)
        return;
    platform::TaskPool::shared().post([home = *home, exe = *exe] {
        try {
            if (core::ClaudeHookSettings::isInstalled(home) && !core::ClaudeHookSettings::isCurrent(exe, home))
                core::ClaudeHookSettings::install(exe, home);
        } catch (const std::exception&) {
            // Not reported: the settings card shows the hook's state when the person looks.
        }
    });
}

// Claude Code's hook, told apart by the program the kernel names for it.
core::QuestionAsker claudeCodeAsker(const core::ControlBridge::Caller& caller)
{
    return {"claude-hook\n" + caller.program.value_or(""), "Claude Code"};
}

} // namespace

std::string PhoneFeature::macName(const std::string& machineInfoPath)
{
    if (const auto demo = core::DemoIdentity::deviceName())
        return *demo;
    if (const auto pretty = machineInfo(machineInfoPath, "PRETTY_HOSTNAME"))
        return *pretty;
    return core::Workspace::thisComputerName();
}

std::string PhoneFeature::macName()
{
    return macName("/etc/machine-info");
}

core::QuestionSpec PhoneFeature::shareTheAssistant(const phonecontrol::PhonePair& pair)
{
    const auto text = core::PhoneAskBackend::confirmationText(pair);
    core::QuestionSpec spec{text.title, text.message, "Allow"};
    spec.asker = core::QuestionAsker{"phone\n" + pair.pairId.description(), pair.peerName};
    return spec;
}

void PhoneFeature::install(AppState& app)
{
    const auto workspace = app.workspace.get();
    const auto session = app.session;
    if (!workspace || !session)
        return;
    if (session->config().url.find("demo.invalid") != std::string::npos)
        return;

    const std::weak_ptr<AppState> weakApp = app.weak_from_this();
    auto log = std::make_shared<core::PhoneLog>(core::PhoneLog::defaultDirectory(), LogLimit);
    auto settings = std::make_shared<VaultPhoneSettings>(workspace, log);

    PhoneControlService::Options options;
    options.store = settings;
    options.relay = std::make_shared<phonecontrol::SupabaseRelay>(session->db());
    try {
        options.deviceId = core::DeviceId::thisComputer(session->store());
    } catch (const std::exception&) {
        // Without a device id that lasts, no phone could find this computer again.
        return;
    }
    options.pcName = macName();
    options.log = log;
    options.random = std::make_shared<phonecontrol::SystemPhoneRandom>();
    options.onMain = [](std::function<void()> work) { MainQueue::post(std::move(work)); };
    options.audit = [weakApp](const std::string& event, const std::optional<std::string>& target,
                              const std::optional<data::JSONValue>& detail) {
        if (const auto self = weakApp.lock())
            if (const auto open = self->workspace.get())
                open->audit("phone", event, target, detail);
    };
    const auto service = PhoneControlService::make(std::move(options));
    service->vaultOpen = [weakApp] {
        const auto self = weakApp.lock();
        return self && self->workspace.get() != nullptr;
    };

    const auto ui = std::make_shared<PhoneUI>(service);
    const std::weak_ptr<PhoneUI> weakUi = ui;
    service->changed = [weakUi] {
        if (const auto views = weakUi.lock())
            views->bump();
    };
    service->presentPairing = [weakApp, weakUi](const phonecontrol::PairingOffer& offer,
                                                PhoneControlService::Decide decide) {
        const auto self = weakApp.lock();
        const auto views = weakUi.lock();
        if (!self || !views || !views->pairing.windowOpen()) {
            decide(false);
            return;
        }
        views->pairing.offered(offer, std::move(decide));
        if (!self->sheet.get())
            self->sheet.set(AppSheet(std::make_shared<WidgetSheet>([weakApp, views] {
                return new PairPhoneDialog(weakApp, views);
            })));
    };
    service->pairingRefused = [weakUi](const std::string& why) {
        if (const auto views = weakUi.lock(); views && views->pairing.windowOpen())
            views->pairing.refused(why);
    };
    service->pairingFinished = [weakApp, weakUi](bool paired) {
        const auto views = weakUi.lock();
        if (!views)
            return;
        views->bump();
        views->pairing.finished(paired);
        if (const auto self = weakApp.lock(); self && paired)
            self->sheet.set(std::nullopt);
    };

    // A paired phone may ask this computer's assistant, once the person here has agreed.
    if (const auto assistant = app.assistant()) {
        const auto backend = core::PhoneAskBackend::make(assistant->ai);
        // The question goes, refused, when the phone's request does.
        backend->confirm = [questions = app.questions](const phonecontrol::PhonePair& pair, const platform::CancelToken& gone,
                                                       core::PhoneAskBackend::Reply reply) {
            questions->reply(PhoneFeature::shareTheAssistant(pair), gone,
                             [reply = std::move(reply)](const core::QuestionReply& given) { reply(given.yes); });
        };
        backend->broker = service->enableAsks(backend);
    }

    // Claude Code's permission questions race the phones; its stops take the phone's texts. The
    // handler runs on the control socket's threads: what it reads of the root state is read on
    // the main one.
    const auto onMain = [](auto work) { return MainQueue::isMainThread() ? work() : MainQueue::call(std::move(work)); };
    const auto hooks = std::make_shared<core::ClaudeHookHandler>(
        [weakApp, onMain] {
            return onMain([weakApp] {
                const auto self = weakApp.lock();
                return self ? self->phone() : nullptr;
            });
        },
        [weakApp, onMain](const std::string& event, const std::optional<std::string>& target, const data::JSONValue& detail) {
            onMain([&] {
                if (const auto self = weakApp.lock())
                    if (const auto open = self->workspace.get())
                        open->audit("ai", event, target, detail);
            });
        },
        core::Approval::Ask,
        [questions = app.questions](const core::QuestionSpec& spec, core::DialogHandle& handle) {
            return questions->ask(spec, handle);
        });
    app.services.claudeHooks = hooks;
    refreshClaudeHook(*service, app.arguments());

    app.services.phone = service;
    app.services.phoneUI = ui;
    service->startIfOn();

    app.signOutHooks.emplace_back([weakApp, service, settings] {
        service->stop();
        // What the link wrote from its threads reaches the vault before the vault goes.
        settings->flush();
        if (const auto self = weakApp.lock()) {
            self->services.phone = nullptr;
            self->services.phoneUI = nullptr;
            self->services.claudeHooks = nullptr;
        }
    });
}

PhoneFeature::Envelope PhoneFeature::envelope(std::weak_ptr<AppState> app)
{
    return [app](const std::string& name, const ai::JSONObject& payload, const core::ControlBridge::Caller& caller) -> Reply {
        if (name == core::PhoneTest::envelope) {
            const auto find = [app] {
                const auto self = app.lock();
                return self ? self->phone() : nullptr;
            };
            const std::shared_ptr<PhoneControlService> service = MainQueue::isMainThread() ? find() : MainQueue::call(find);
            // The test waits for the phone here, off the main thread.
            return core::PhoneTest::handle(service.get(), core::JsonConversion::toData(payload), TestWait);
        }
        const bool permission = name == core::ClaudeHook::permissionEnvelope;
        if (!permission && name != core::ClaudeHook::messagesEnvelope)
            return {false, unknownRequest};
        const auto find = [app] {
            const auto self = app.lock();
            return self ? self->services.claudeHooks : nullptr;
        };
        const std::shared_ptr<core::ClaudeHookHandler> hooks = MainQueue::isMainThread() ? find() : MainQueue::call(find);
        if (!hooks)
            return {true, ""};
        // The question waits on this connection's thread, never on the main one.
        if (permission)
            return hooks->permission(payload, claudeCodeAsker(caller), caller.cancel);
        const auto text = [&](std::string_view key) -> std::optional<std::string> {
            const ai::JSON* value = payload.find(key);
            return value && value->stringPointer() ? std::optional<std::string>(*value->stringPointer()) : std::nullopt;
        };
        return hooks->messages(text("event"), text("session_id"));
    };
}

} // namespace ostrel::app
