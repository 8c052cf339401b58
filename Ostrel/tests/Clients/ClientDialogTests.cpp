// The client dialog on screen (offscreen unless named OnAScreen): the form rows, which rows
// each protocol and sign-in method shows, the texts that follow the model, the keys, the
// elevation section over a fixed clock, and the serial preset row with speed detection over a
// pty whose far side reads only one speed.

#include "QtApp.h"
#include "RecordedAlerts.h"
#include "SharedPolicy.h"

#include "Ostrel/App/WorkspaceHost.h"
#include "Ostrel/Clients/ClientDialog.h"
#include "Ostrel/Clients/ClientDialogModel.h"
#include "Ostrel/Clients/ClientElevationSection.h"
#include "Ostrel/Clients/SerialPresetRow.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/FormRows.h"
#include "Ostrel/UI/Theme.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelPlatform/MainQueue.h"

#include "testsupport/PtyPair.h"
#include "testsupport/TempHome.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QMimeData>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace ostrel;
using namespace ostrel::app;
using namespace std::chrono_literals;
using core::ClientSecret;
using data::Timestamp;

namespace {

const Timestamp Noon = Timestamp::fromCivil(2026, 3, 5, 12, 0, 0, 0);

ClientDialogSources someShells()
{
    return {{{"bash", "Bash", "/bin/bash", {}}}, {"/dev/ttyUSB0"}};
}

class Form : public testing::Test {
protected:
    Form() : signedIn((test::qtApp(), WorkspaceHost::signInDemo(folder.path()))), workspace(*signedIn.workspace)
    {
        ThemeController::apply("dark");
    }

    std::shared_ptr<ClientDialogModel> model(std::optional<data::ClientRow> editing = std::nullopt,
                                             std::optional<data::ClientRow> prefill = std::nullopt)
    {
        return std::make_shared<ClientDialogModel>(workspace, std::move(editing), std::move(prefill), someShells());
    }

    std::unique_ptr<ClientDialog> dialog(std::shared_ptr<ClientDialogModel> m)
    {
        ClientDialog::Actions actions;
        actions.save = [this](const core::ClientDraft& draft) { saved.push_back(draft); };
        actions.cancel = [this] { ++cancelled; };
        actions.appearance = [this](const data::ClientRow& row) { appearanceFor.push_back(row.id); };
        auto out = std::make_unique<ClientDialog>(std::move(m), std::move(actions));
        out->show();
        return out;
    }

    data::ClientRow sshRow(std::optional<ClientSecret> secret = std::nullopt)
    {
        core::ClientDraft draft;
        draft.name = "box";
        draft.protocolName = "ssh";
        draft.host = "10.0.0.9";
        draft.port = 22;
        draft.newSecret = std::move(secret);
        return workspace.saveClient(draft);
    }

    testsupport::TempDir folder{"ostrel-client-form"};
    WorkspaceHost::SignedIn signedIn;
    core::Workspace& workspace;
    std::vector<core::ClientDraft> saved;
    int cancelled = 0;
    std::vector<data::Guid> appearanceFor;
};

QString placeholder(QWidget* field)
{
    if (auto* plain = dynamic_cast<PlainField*>(field))
        return plain->editor()->placeholderText();
    if (auto* secret = dynamic_cast<SecretField*>(field))
        return secret->editor()->placeholderText();
    return {};
}

void type(QWidget* field, const QString& text)
{
    auto* editor = dynamic_cast<PlainField*>(field) ? dynamic_cast<PlainField*>(field)->editor()
                                                    : dynamic_cast<SecretField*>(field)->editor();
    editor->setFocus();
    QTest::keyClicks(editor, text);
}

} // namespace

TEST_F(Form, ChoiceWritesOnlyWhatThePersonPicks)
{
    Published<std::optional<std::string>> colour{std::string("#123456")};   // in no entry
    int writes = 0;
    colour.observe([&] { ++writes; });
    Choice menu(bind(colour), ChoiceItems<std::optional<std::string>>{{"Default", std::nullopt}, {"Red", "#FF6B6B"},
                                                                      {"Red", "#FF0000"}});
    EXPECT_EQ(menu.shownItem(), -1);
    menu.refresh();
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(colour.get(), "#123456");
    EXPECT_EQ(menu.itemLabels(), (QStringList{"Default", "Red", "Red"}));   // entries by position

    menu.pick(2);
    EXPECT_EQ(colour.get(), "#FF0000");
    EXPECT_EQ(menu.shownItem(), 2);
    menu.pick(0);   // the empty value is an ordinary entry
    EXPECT_EQ(colour.get(), std::nullopt);
    EXPECT_EQ(writes, 2);
    colour.set("#FF6B6B");   // the model's change shows after a refresh, without a write
    menu.refresh();
    EXPECT_EQ(menu.shownItem(), 1);
    EXPECT_EQ(writes, 3);

    // A person's pick through the menu itself.
    menu.show();
    menu.setFocus();
    QTest::keyClick(&menu, Qt::Key_Up);
    EXPECT_EQ(colour.get(), std::nullopt);

    Published<int64_t> nothing{5};
    Choice empty(bind(nothing), ChoiceItems<int64_t>{});
    empty.refresh();
    empty.pick(0);
    EXPECT_EQ(empty.count(), 0);
    EXPECT_EQ(nothing.get(), 5);

    // Headers are shown but never picked, and do not shift the items' positions.
    Published<std::string> preset;
    Choice grouped(bind(preset), ChoiceItems<std::string>{{"Custom", ""}, {"A1", "a1"}, {"B1", "b1"}},
                   {{1, "Vendor A"}, {2, "Vendor B"}});
    EXPECT_EQ(grouped.count(), 5);
    EXPECT_EQ(grouped.itemLabels(), (QStringList{"Custom", "A1", "B1"}));
    grouped.pick(2);
    EXPECT_EQ(preset.get(), "b1");
    EXPECT_EQ(grouped.currentText(), "B1");
}

TEST_F(Form, ALongCaptionDoesNotWidenItsControl)
{
    auto* field = new PlainField("x");
    Labeled labeled(QStringLiteral("A caption that is far longer than the column it stands in, by a lot"), field);
    labeled.setFixedWidth(120);
    labeled.show();
    EXPECT_LE(labeled.minimumSizeHint().width(), 120);
    EXPECT_EQ(field->width(), 120);
    EXPECT_GT(field->y(), labeled.caption()->y());   // below the caption
}

TEST_F(Form, EachProtocolAndSignInMethodShowsItsRows)
{
    struct Case {
        const char* protocol;
        const char* auth;
        std::vector<QString> shown;
        std::vector<QString> hidden;
    };
    const QString host = "Host", user = "Username", password = "Password", key = "Private key file",
                  passphrase = "Key passphrase (if it has one)", baud = "Baud rate",
                  preset = "Preset (fills in the fields below)", shell = "Shell", args = "Extra arguments",
                  sudo = "Let AI tools run commands as root (sudo) on this host", jump = "Jump host (connect through)",
                  proxy = "Reach the server through", proxyUser = "Proxy user (if it needs one)",
                  startup = "Run after connecting", folderRow = "Folder", colourRow = "Tab colour";
    const std::vector<QString> always{folderRow, colourRow, startup};
    const Case cases[] = {
        {"ssh", "password", {host, user, password, sudo, jump, proxy, proxyUser}, {key, passphrase, baud, shell}},
        {"ssh", "key", {host, user, key, passphrase, sudo}, {password}},
        {"ssh", "ask", {host, user, sudo}, {password, key}},
        {"ssh", "agent", {host, user}, {password, key}},
        {"ssh", "openssh", {host, user}, {password, key}},
        {"telnet", "password", {host}, {user, password, sudo, jump, proxy, proxyUser, baud}},
        {"raw", "password", {host}, {user, sudo, jump, proxy, shell}},
        {"serial", "password", {preset, baud, "Data bits", "Parity", "Stop bits", "Flow control"},
         {host, user, sudo, jump, shell}},
        {"local", "password", {shell, args}, {host, user, sudo, baud, preset, jump}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " " + c.auth);
        auto m = model();
        m->protocolName.set(c.protocol);
        m->auth.set(c.auth);
        m->showAdvanced.set(true);
        m->proxyType.set("socks5");
        auto form = dialog(m);
        for (const auto& caption : c.shown)
            EXPECT_TRUE(form->control(caption)) << caption.toStdString();
        for (const auto& caption : always)
            EXPECT_TRUE(form->control(caption)) << caption.toStdString();
        for (const auto& caption : c.hidden)
            EXPECT_FALSE(form->control(caption)) << caption.toStdString();
        EXPECT_EQ(form->width(), 560);
        EXPECT_EQ(form->elevation()->isVisibleTo(form.get()), std::string(c.protocol) == "ssh");
        EXPECT_EQ(form->presetRow() != nullptr, std::string(c.protocol) == "serial");
    }

    // No proxy hides its sign-in; hiding rows changes nothing in the model.
    auto m = model();
    m->showAdvanced.set(true);
    m->proxyUser.set("kept");
    auto form = dialog(m);
    EXPECT_FALSE(form->control(proxyUser));
    m->proxyType.set("http");
    EXPECT_TRUE(form->control(proxyUser));
    EXPECT_EQ(dynamic_cast<PlainField*>(form->control(proxyUser))->text(), "kept");
    m->showAdvanced.set(false);
    EXPECT_FALSE(form->control(jump));
    EXPECT_EQ(m->proxyUser.get(), "kept");
}

TEST_F(Form, TitlesPlaceholdersAndTheAppearanceButtonFollowWhatIsEdited)
{
    auto fresh = dialog(model());
    EXPECT_EQ(fresh->title()->text(), "New client");
    EXPECT_EQ(fresh->saveButton()->text(), "Save client");
    EXPECT_FALSE(fresh->appearanceButton()->isEnabled());
    EXPECT_EQ(fresh->appearanceButton()->toolTip(),
              "Save the client first, then edit its look. The app-wide look is in Settings.");
    EXPECT_EQ(fresh->appearanceButton()->color(), ThemeColor(ThemeRole::Faint));
    EXPECT_EQ(placeholder(fresh->control("Password")), "Password");
    EXPECT_FALSE(fresh->copyButton());   // no sharing id, no sharing block
    EXPECT_FALSE(fresh->control("Sharing id"));

    const auto row = sshRow(ClientSecret{"pw", std::nullopt, std::nullopt, "proxy-pw"});
    auto copy = row;
    copy.name += " copy";
    auto duplicate = dialog(model(std::nullopt, copy));
    EXPECT_EQ(duplicate->title()->text(), "New client");
    EXPECT_EQ(duplicate->saveButton()->text(), "Save client");
    EXPECT_EQ(dynamic_cast<PlainField*>(duplicate->control("Name"))->text(), "box copy");

    auto m = model(row);
    auto edit = dialog(m);
    EXPECT_EQ(edit->title()->text(), "Edit client");
    EXPECT_EQ(edit->saveButton()->text(), "Save changes");
    EXPECT_TRUE(edit->appearanceButton()->isEnabled());
    EXPECT_EQ(edit->appearanceButton()->toolTip(), "This client's own terminal look");
    EXPECT_EQ(dynamic_cast<SecretField*>(edit->control("Password"))->text(), "");
    EXPECT_EQ(placeholder(edit->control("Password")), "Saved: type a new one to replace it");
    m->auth.set("key");
    EXPECT_EQ(placeholder(edit->control("Private key file")), "Saved: choose a file to replace it");
    m->showAdvanced.set(true);
    m->proxyType.set("socks5");
    EXPECT_TRUE(edit->control("Proxy password (saved: type a new one)"));
    QTest::mouseClick(edit->appearanceButton(), Qt::LeftButton);
    EXPECT_EQ(appearanceFor, std::vector<data::Guid>{row.id});

    EXPECT_EQ(edit->advancedButton()->text(), "Hide advanced");
    QTest::mouseClick(edit->advancedButton(), Qt::LeftButton);
    EXPECT_FALSE(m->showAdvanced.get());
    EXPECT_EQ(edit->advancedButton()->text(), "Advanced");
}

TEST_F(Form, TypingWritesTheModelAndReturnSavesWhileEscapeCancels)
{
    auto m = model();
    auto form = dialog(m);
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    type(form->control("Name"), "web");
    EXPECT_EQ(m->name.get(), "web");
    // Return with the host missing: the error line in the danger colour, nothing saved.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(form->errorLine()->isVisibleTo(form.get()));
    EXPECT_EQ(form->errorLine()->text(), "Enter the host name or address.");
    EXPECT_EQ(form->errorLine()->color(), ThemeColor(ThemeRole::Danger));

    type(form->control("Host"), "web.example");
    type(form->control("Password"), "s3cret");
    dynamic_cast<Choice*>(form->control("Protocol"))->pick(1);   // telnet
    EXPECT_EQ(dynamic_cast<PlainField*>(form->control("Port"))->text(), "23");   // the model's rule shows
    dynamic_cast<Choice*>(form->control("Protocol"))->pick(0);
    type(form->control("Password"), "!");
    form->checkBox("Let the AI see this session's output")->click();
    EXPECT_TRUE(m->aiAllowed.get());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].name, "web");
    EXPECT_EQ(saved[0].port, 22);
    EXPECT_TRUE(saved[0].aiAllowed);
    ASSERT_TRUE(saved[0].newSecret);
    EXPECT_EQ(saved[0].newSecret->password, "s3cret!");

    // Escape over edits asks first; kept, the dialog stays; let go, it cancels.
    auto keep = std::make_shared<test::RecordedAlerts>(1);
    {
        const test::PresentedBy presented(keep);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    }
    ASSERT_EQ(keep->asked.size(), 1u);
    EXPECT_EQ(keep->asked[0].messageText, "Unsaved changes");
    EXPECT_EQ(cancelled, 0);
    auto discard = std::make_shared<test::RecordedAlerts>(0);
    {
        const test::PresentedBy presented(discard);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    }
    EXPECT_EQ(discard->asked.size(), 1u);
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(saved.size(), 1u);
}

TEST_F(Form, TheSerialRowsListTheDevicesFound)
{
    auto m = model();
    m->protocolName.set("serial");
    auto form = dialog(m);
    const auto found = ClientDialogModel::serialDevices();
    const auto labels = form->findChildren<QLabel*>();
    const bool listed = std::any_of(labels.begin(), labels.end(), [&](QLabel* label) {
        return label->isVisibleTo(form.get()) && label->text().startsWith("Found: ");
    });
    EXPECT_EQ(listed, !found.empty());
    EXPECT_EQ(placeholder(form->control("Port")), "/dev/ttyUSB0");
    EXPECT_EQ(dynamic_cast<PlainField*>(form->control("Port"))->text(), "/dev/ttyUSB0");   // the first found
    // Leaving the serial rows drops the preset row; coming back makes a fresh one.
    m->protocolName.set("ssh");
    EXPECT_FALSE(form->presetRow());
    m->protocolName.set("serial");
    EXPECT_TRUE(form->presetRow());
}

TEST_F(Form, TheElevationSectionDescribesWhatASaveWouldStore)
{
    auto m = model();
    ClientElevationSection section(m);
    Timestamp now = Noon;
    section.now = [&] { return now; };
    section.timeZone = "UTC";
    section.refresh();
    EXPECT_EQ(section.description()->text(), "Off");
    EXPECT_EQ(section.note()->text(),
              "AI tools run commands as the signed-in user only, and you type sudo's password yourself.");
    EXPECT_FALSE(section.window()->isVisibleTo(&section));

    section.mode()->pick(2);   // "On for a set time"
    EXPECT_EQ(m->elevation.get(), "timed");
    EXPECT_TRUE(section.window()->isVisibleTo(&section));
    EXPECT_EQ(section.starts()->currentText(), "Now");
    EXPECT_EQ(section.lasts()->currentText(), "1 hour");
    EXPECT_EQ(section.description()->text(), "Elevated until 13:00 (60 min left)");
    section.starts()->pick(1);   // "In 15 minutes"
    EXPECT_EQ(section.description()->text(), "Starts at 12:15 and lasts until 13:15");
    section.starts()->pick(0);
    section.lasts()->pick(6);   // "24 hours"
    EXPECT_EQ(section.description()->text(), "Elevated until 12:00 (24 h 00 min left)");
    now = Noon.addingSeconds(600);   // the clock moves on; the next refresh follows it
    section.refresh();
    EXPECT_EQ(section.description()->text(), "Elevated until 12:10 (24 h 00 min left)");

    // The note is one sentence on what the setting does: AI tools never get the password, and
    // once one is saved, the person's tab fills it only on their click.
    m->auth.set("key");
    const QString rule = "This lets AI tools run as root only the commands a sudoers rule with NOPASSWD allows";
    EXPECT_TRUE(section.note()->text().startsWith(rule));
    EXPECT_TRUE(section.note()->text().endsWith("never with the saved password."));
    m->auth.set("password");
    m->password.set("pw");
    EXPECT_TRUE(section.note()->text().startsWith(rule));
    EXPECT_TRUE(section.note()->text().endsWith(", never with the saved password, which fills sudo's prompt in your own tab "
                                                "only when you click the notice there."));
    EXPECT_EQ(section.note()->text().count(". "), 0) << "one sentence";

    section.mode()->pick(1);   // "On": the window's menus go, their values stay
    EXPECT_FALSE(section.window()->isVisibleTo(&section));
    EXPECT_EQ(m->elevationLasts.get(), 1440);
    EXPECT_EQ(section.description()->text(), "Elevated until you turn it off");

    // A saved window that has passed reads as such until an elevation field is touched.
    core::ClientDraft draft;
    draft.name = "old";
    draft.protocolName = "ssh";
    draft.host = "h";
    draft.port = 22;
    draft.options.elevation = "timed";
    draft.options.elevationStart = Noon.addingSeconds(-7200);
    draft.options.elevationEnd = Noon.addingSeconds(-3600);
    auto past = model(workspace.saveClient(draft));
    ClientElevationSection old(past);
    old.now = [&] { return now; };
    old.timeZone = "UTC";
    old.refresh();
    EXPECT_EQ(old.description()->text(), "Was elevated until 11:00: off now");
    old.lasts()->pick(0);
    EXPECT_EQ(old.description()->text(), "Elevated until 12:25 (15 min left)");
}

namespace {

core::SerialPreset preset(std::string id, std::string vendor, int64_t baud, std::string source = "verified",
                          std::string parity = "none", std::string stopBits = "1")
{
    core::SerialPreset out;
    out.id = std::move(id);
    out.vendor = std::move(vendor);
    out.family = "Family " + out.id;
    out.baud = baud;
    out.parity = std::move(parity);
    out.stopBits = std::move(stopBits);
    out.source = std::move(source);
    out.note = "Console port.";
    return out;
}

// Drops CAP_SYS_ADMIN from the probing thread while it probes, so that a port another
// program holds exclusively is refused to it as to any user (the superuser would pass).
class WithoutAdminRights : public core::SerialProbe {
public:
    Bytes probe(const std::string& port, int64_t baud, const platform::CancelToken& cancel) override
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        ::syscall(SYS_capget, &header, caps);
        const auto saved = caps[0].effective;
        caps[0].effective &= ~(1u << CAP_SYS_ADMIN);
        ::syscall(SYS_capset, &header, caps);
        struct Restore {
            __user_cap_header_struct header;
            __user_cap_data_struct* caps;
            uint32_t saved;
            ~Restore()
            {
                caps[0].effective = saved;
                ::syscall(SYS_capset, &header, caps);
            }
        } restore{header, caps, saved};
        core::SerialSessionProbe real;
        return real.probe(port, baud, cancel);
    }
};

// Holds a detection at its first speed until it is cancelled, and says when it was.
class HeldProbe : public core::SerialProbe {
public:
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    Bytes probe(const std::string&, int64_t, const platform::CancelToken& cancel) override
    {
        if (cancel.waitFor(30s)) {
            *cancelled = true;
            throw CancelledError("The speed detection was cancelled.");
        }
        return core::ReadabilityScorer::bytes("login: ");
    }
};

} // namespace

TEST_F(Form, ThePresetMenuShowsTheMatchingPresetAndWritesThePicked)
{
    const std::vector<core::SerialPreset> catalogue{
        preset("a-1", "Acme", 9600), preset("a-2", "Acme", 115200, "partial"),
        preset("b-1", "Bolt", 115200, "unverified"),   // the same line as a-2
        preset("b-2", "Bolt", 19200, "verified", "mark", "1.5")};
    auto m = model();
    m->protocolName.set("serial");
    SerialPresetRow row(m, std::make_unique<SerialPresetChoice>(m, catalogue));
    row.show();
    EXPECT_EQ(row.menu()->itemLabels().front(), "Custom");
    EXPECT_EQ(row.menu()->count(), 7);   // Custom, two vendor headers, four presets
    EXPECT_EQ(row.menu()->currentText().toStdString(), catalogue[0].menuLabel());   // 9600 8N1 matches a-1 alone
    EXPECT_EQ(row.note()->text().toStdString(), catalogue[0].help());

    m->baud.set("abc");
    EXPECT_EQ(row.menu()->currentText(), "Custom");
    EXPECT_FALSE(row.note()->isVisibleTo(&row));

    m->baud.set("115200");   // two presets match: neither is shown until one is picked
    EXPECT_EQ(row.menu()->currentText(), "Custom");
    row.menu()->pick(3);   // b-1
    EXPECT_EQ(row.choice().selection(), "b-1");
    EXPECT_EQ(row.note()->text().toStdString(), catalogue[2].help());
    m->baud.set("115201");
    EXPECT_EQ(row.menu()->currentText(), "Custom");
    m->baud.set("115200");   // back to the chosen preset's line
    EXPECT_EQ(row.choice().selection(), "b-1");

    row.menu()->pick(4);   // b-2 writes values the form's menus do not list
    EXPECT_EQ(m->baud.get(), "19200");
    EXPECT_EQ(m->parity.get(), "mark");
    EXPECT_EQ(m->stopBits.get(), "1.5");
    EXPECT_EQ(m->dataBits.get(), 8);
    row.menu()->pick(0);   // Custom writes nothing
    EXPECT_EQ(m->baud.get(), "19200");

    m->serialPort.set("  ");
    QTest::mouseClick(row.detectButton(), Qt::LeftButton);
    EXPECT_EQ(row.note()->text(), "Pick a port first.");
    EXPECT_FALSE(row.choice().isDetecting());
    EXPECT_TRUE(row.detectButton()->isEnabled());
}

TEST_F(Form, DetectSpeedFindsTheOneSpeedADeviceReadsAt)
{
    testsupport::PtyPair pty;
    std::atomic<bool> stop = false;
    // Answers Enter with a prompt only when the line runs at 115200, with noise otherwise.
    std::thread device([&] {
        while (!stop) {
            pollfd watch{pty.master(), POLLIN, 0};
            if (::poll(&watch, 1, 50) <= 0)
                continue;
            char buffer[256];
            const ssize_t got = ::read(pty.master(), buffer, sizeof buffer);
            if (got <= 0 || std::string_view(buffer, static_cast<size_t>(got)).find('\r') == std::string_view::npos)
                continue;
            termios line{};
            ::tcgetattr(pty.master(), &line);
            pty.write(cfgetospeed(&line) == B115200 ? "\r\nswitch login: " : "\xf8\x80\xfe\x1c\x9f\xe0\xff");
        }
    });
    auto m = model();
    m->protocolName.set("serial");
    m->serialPort.set(" " + pty.slavePath() + " ");
    m->parity.set("even");
    SerialPresetRow row(m, std::make_unique<SerialPresetChoice>(m, std::vector<core::SerialPreset>{}));
    row.show();
    std::vector<std::string> notes;
    row.choice().changed = [&] {
        row.refresh();
        const std::string note = row.note()->text().toStdString();
        if (!note.empty() && (notes.empty() || notes.back() != note))
            notes.push_back(note);
    };
    QTest::mouseClick(row.detectButton(), Qt::LeftButton);
    EXPECT_EQ(row.detectButton()->text(), "Detecting\u2026");
    EXPECT_FALSE(row.detectButton()->isEnabled());
    EXPECT_TRUE(test::waitFor([&] { return !row.choice().isDetecting(); }, 60s));
    stop = true;
    device.join();
    EXPECT_EQ(m->baud.get(), "115200");
    EXPECT_EQ(m->parity.get(), "even");   // the other settings stay
    const std::vector<std::string> expected{"Trying 9600\u2026",  "Trying 115200\u2026", "Trying 38400\u2026",
                                        "Trying 57600\u2026", "Trying 19200\u2026",  "Trying 4800\u2026",
                                        "Readable text at 115200. The other settings are unchanged (the probe assumes 8N1)."};
    EXPECT_EQ(notes, expected);
    EXPECT_EQ(row.detectButton()->text(), "Detect speed");
    EXPECT_TRUE(row.detectButton()->isEnabled());
}

TEST_F(Form, DetectSpeedOnAPortAnotherProgramHoldsSaysSo)
{
    testsupport::PtyPair pty;
    int held = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::ioctl(held, TIOCEXCL), 0);
    pty.closeSlave();
    auto m = model();
    m->serialPort.set(pty.slavePath());
    m->baud.set("4800");
    SerialPresetChoice choice(m, {}, [] { return std::make_unique<WithoutAdminRights>(); });
    choice.detect();
    ASSERT_TRUE(test::waitFor([&] { return !choice.isDetecting(); }, 30s));
    ::close(held);
    EXPECT_EQ(choice.note(), "Could not read the port: Cannot open " + pty.slavePath() +
                                 ": another program is using it. (is it open in another tab?)");
    EXPECT_EQ(m->baud.get(), "4800");
}

TEST_F(Form, ARowThatGoesAwayCancelsItsDetectionAndWritesNothing)
{
    auto m = model();
    m->serialPort.set("/dev/ttyUSB9");
    m->baud.set("1200");
    HeldProbe* probe = nullptr;
    std::shared_ptr<std::atomic<bool>> cancelled;
    auto choice = std::make_unique<SerialPresetChoice>(m, std::vector<core::SerialPreset>{}, [&] {
        auto made = std::make_unique<HeldProbe>();
        probe = made.get();
        cancelled = made->cancelled;
        return made;
    });
    choice->detect();
    ASSERT_TRUE(probe);
    ASSERT_TRUE(test::waitFor([&] { return choice->note() == "Trying 9600\u2026"; }));
    choice.reset();   // the dialog closed
    ASSERT_TRUE(test::waitFor([&] { return cancelled->load(); }));
    test::waitFor([] { return platform::MainQueue::drain() == 0; }, 200ms);
    EXPECT_EQ(m->baud.get(), "1200");
}

TEST_F(Form, CopyPutsOnlyTheSharingIdOnTheClipboardOnAScreen)
{
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    workspace.team = std::make_shared<test::SharedPolicy>(std::set<std::string>{});
    const auto row = sshRow();
    auto form = dialog(model(row));
    ASSERT_TRUE(form->copyButton());
    EXPECT_TRUE(form->control("Sharing id"));
    auto* held = new QMimeData;
    held->setText(QStringLiteral("held before"));
    held->setHtml(QStringLiteral("<b>held before</b>"));
    QGuiApplication::clipboard()->setMimeData(held);
    QTest::mouseClick(form->copyButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitFor([&] { return QGuiApplication::clipboard()->text() == QString::fromStdString(row.id.description()); }));
    const QMimeData* now = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(now);
    EXPECT_FALSE(now->hasHtml());
    EXPECT_EQ(now->text().toStdString(), row.id.description());
}

TEST_F(Form, SshAndSerialFormsOnAScreen)
{
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    QDir().mkpath(QStringLiteral(OSTREL_TEST_ARTIFACTS));
    for (const std::string protocol : {"ssh", "serial"}) {
        auto m = model(sshRow(ClientSecret{"pw", std::nullopt, std::nullopt, std::nullopt}));
        m->protocolName.set(protocol);
        m->elevation.set("timed");
        m->error.set("Couldn't save: Your organisation hasn't given you the right to change this shared item.");
        auto form = dialog(m);
        ASSERT_TRUE(test::waitFor([&] { return form->windowHandle() && form->windowHandle()->isExposed(); }));
        const QImage shot = form->grab().toImage();
        EXPECT_TRUE(shot.save(QStringLiteral(OSTREL_TEST_ARTIFACTS "/client-dialog-") + QString::fromStdString(protocol) +
                              ".png"));
        EXPECT_EQ(shot.width(), 560 * shot.devicePixelRatio());
        EXPECT_EQ(shot.pixelColor(3, 3).rgb(), Theme::panel().rgb());
    }
}
