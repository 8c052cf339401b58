// The account dialogs' models and the type list: notes, warnings shown once, key files from
// ssh-keygen and from the disk, the clipboard, the browser, and the picker's sections.

#include "Ostrel/Accounts/AccountDialogModels.h"
#include "Ostrel/Accounts/AccountTypeList.h"
#include "Ostrel/UI/FilePanels.h"
#include "Ostrel/UI/Pasteboard.h"
#include "OstrelData/ServiceCatalog.h"
#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

using namespace ostrel;
using namespace ostrel::app;

namespace {

// Answers the open panel with a fixed file and keeps what was asked.
struct Panel : FilePanels::Presenter {
    std::optional<std::filesystem::path> answer;
    std::vector<FilePanels::OpenRequest> asked;
    std::optional<std::filesystem::path> open(const FilePanels::OpenRequest& request) override
    {
        asked.push_back(request);
        return answer;
    }
    std::optional<std::filesystem::path> save(const FilePanels::SaveRequest&) override { return std::nullopt; }
};

struct Desk : testing::Test {
    std::shared_ptr<Panel> panel = std::make_shared<Panel>();
    std::vector<std::string> copied;
    std::vector<std::string> opened;
    testsupport::TempDir dir{"ostrel-keys"};

    Desk()
    {
        FilePanels::setPresenter(panel);
        Pasteboard::setCopier([this](const std::string& text) { copied.push_back(text); });
    }
    ~Desk() override
    {
        FilePanels::setPresenter(nullptr);
        Pasteboard::setCopier(nullptr);
        data::ServiceCatalog::setTableForTests(std::nullopt);
    }
    std::filesystem::path keygen(const std::string& name, const std::string& options)
    {
        const auto path = dir / name;
        const auto made = testsupport::runCommand("ssh-keygen -q " + options + " -C test -f "
                                                  + testsupport::shellQuote(path.string()));
        EXPECT_EQ(made.exitCode, 0) << made.output;
        return path;
    }
    std::filesystem::path file(const std::string& name, const std::string& text)
    {
        std::ofstream(dir / name) << text;
        return dir / name;
    }
    std::unique_ptr<GitAccountDialogModel> git(bool admin = false)
    {
        auto model = std::make_unique<GitAccountDialogModel>(core::GitAccountForm(std::nullopt, std::nullopt, true), admin);
        model->openPage = [this](const std::string& page) { opened.push_back(page); };
        return model;
    }
};

const char* const RefusedNote = "Ostrel's agent can sign with unencrypted Ed25519 keys in OpenSSH format. This file is a "
                                "different kind, or has a passphrase. Generate a new key instead.";

} // namespace

TEST_F(Desk, GitDraftShowsTheFormsProblemAsAnError)
{
    auto model = git();
    int saves = 0;
    model->confirm([&](const core::AccountDraft&) -> std::optional<std::string> { ++saves; return std::nullopt; });
    EXPECT_EQ(*model->note, "Give the account a name, for example Work.");
    EXPECT_TRUE(*model->noteIsError);
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(model->isNew());
}

TEST_F(Desk, GitTokenWarningsShowOnceThenTheNextPressSaves)
{
    struct Case {
        std::string service;
        std::string token;
        std::string warning;   // empty: saved on the first press
    };
    const std::vector<Case> cases = {
        {"github", "sk-ant-abcdefgh", "This looks like a Anthropic token"},
        {"github", "ghp_abcdefghijkl", "This is a classic personal access token"},
        {"github", "glpat-abcdefghij", ""},   // another git host's token is no mismatch
        {"github", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        auto model = git();
        model->edit([&](core::GitAccountForm& f) {
            f.setService(c.service);
            f.label = "Work";
            f.token = c.token;
        });
        std::vector<core::AccountDraft> saved;
        const SaveDraft save = [&](const core::AccountDraft& d) -> std::optional<std::string> {
            saved.push_back(d);
            return std::nullopt;
        };
        model->confirm(save);
        if (c.warning.empty()) {
            EXPECT_EQ(saved.size(), 1u);
            EXPECT_EQ(*model->note, "");
            continue;
        }
        EXPECT_TRUE(saved.empty());
        EXPECT_EQ(model->note->find(c.warning), 0u) << *model->note;
        EXPECT_TRUE(model->note->ends_with(" Press the button again to save it anyway."));
        EXPECT_FALSE(*model->noteIsError);
        // A changed token of the same kind is not warned about again.
        model->edit([&](core::GitAccountForm& f) { f.token = c.token + "zz"; });
        model->confirm(save);
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0].label, "Work");
    }
}

TEST_F(Desk, GitSaveThatFailsStaysInTheNote)
{
    auto model = git();
    model->edit([](core::GitAccountForm& f) { f.label = "Work"; });
    model->confirm([](const core::AccountDraft&) -> std::optional<std::string> { return "Couldn't save: disk full."; });
    EXPECT_EQ(*model->note, "Couldn't save: disk full.");
    EXPECT_TRUE(*model->noteIsError);
}

TEST_F(Desk, GitImportTakesOnlyUnencryptedEd25519Keys)
{
    const auto good = keygen("good", "-t ed25519 -N ''");
    struct Case {
        std::optional<std::filesystem::path> file;
        std::string note;
        bool error;
        bool imported;
    };
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<Case> cases = {
        {good, "Key read. It is saved when you save the account.", false, true},
        {keygen("rsa", "-t rsa -b 2048 -N ''"), RefusedNote, true, false},
        {keygen("locked", "-t ed25519 -N secret-words"), RefusedNote, true, false},
        {file("notes.txt", "just some words\n"), RefusedNote, true, false},
        {fifo, "That file couldn't be read.", true, false},   // never opened for a read that waits
        {dir / "missing", "That file couldn't be read.", true, false},
        {std::nullopt, "", false, false},   // the panel was cancelled
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file->string() : "cancelled");
        auto model = git();
        panel->answer = c.file;
        model->importKey();
        EXPECT_EQ(*model->note, c.note);
        EXPECT_EQ(*model->noteIsError, c.error);
        EXPECT_EQ(model->form->newPrivateKey.has_value(), c.imported);
        EXPECT_EQ(model->form->publicKey.has_value(), c.imported);
    }
    ASSERT_FALSE(panel->asked.empty());
    EXPECT_EQ(panel->asked[0].title, "Choose an OpenSSH private key");
    EXPECT_TRUE(panel->asked[0].showHidden);
    EXPECT_EQ(panel->asked[0].start, std::filesystem::path(std::getenv("HOME")) / ".ssh");

    // The imported key's public line is the one ssh-keygen wrote beside it.
    auto model = git();
    panel->answer = good;
    model->importKey();
    std::ifstream pub(good.string() + ".pub");
    std::string line;
    std::getline(pub, line);
    ASSERT_TRUE(model->form->publicKey);
    EXPECT_EQ(model->form->publicKey->substr(0, 80), line.substr(0, 80));
}

TEST_F(Desk, GitKeyButtonsCopyAndOpenTheHostPage)
{
    auto model = git();
    model->copyKey();   // no key yet: nothing
    EXPECT_TRUE(copied.empty());
    EXPECT_EQ(*model->note, "");
    model->generate();
    EXPECT_EQ(*model->note, "Key made. Copy the public key to the host, then save the account.");
    ASSERT_TRUE(model->form->publicKey);
    model->copyKey();
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied[0], *model->form->publicKey);
    EXPECT_EQ(*model->note, "Public key copied.");
    model->openHostPage();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].rfind("https://github.com/", 0), 0u) << opened[0];

    // Another host with no host name gives no page, and no note.
    auto other = git();
    other->edit([](core::GitAccountForm& f) {
        f.setService("other");
        f.host = "";
    });
    other->openHostPage();
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(*other->note, "");
}

namespace {

data::CatalogTable fileTable()
{
    data::CatalogTable table;
    table.categoryOrder = {"Cloud"};
    data::ServiceKind cloud;
    cloud.id = "cloudy";
    cloud.name = "Cloudy";
    cloud.category = "Cloud";
    cloud.cli = "cloudctl";
    cloud.fields = {data::ServiceField{.env = "CLOUDY_KEY", .label = "Key file", .kind = data::FieldKind::Secret, .file = "json"},
                    data::ServiceField{.env = "CLOUDY_PATH", .label = "Key path", .kind = data::FieldKind::Text,
                                       .optional = true, .file = "json"}};
    cloud.tokenPage = "https://cloudy.example/tokens";
    data::ServiceKind plain = cloud;
    plain.id = "plainly";
    plain.name = "Plainly";
    plain.fields = {data::ServiceField{.env = "PLAIN_TOKEN", .label = "Token"}};
    plain.tokenPage = "http://plainly.example/tokens";
    table.services = {cloud, plain};
    table.tokenMarkers = {{"sk-ant-", "anthropic"}};
    return table;
}

std::unique_ptr<ServiceAccountDialogModel> service(const std::string& id, const std::optional<data::AccountRow>& editing = {})
{
    return std::make_unique<ServiceAccountDialogModel>(core::ServiceAccountForm(id, editing, std::nullopt, true), false);
}

} // namespace

TEST_F(Desk, ServiceTitles)
{
    data::ServiceCatalog::setTableForTests(fileTable());
    data::AccountRow row;
    row.id = data::Guid::random();
    row.service = "cloudy";
    row.label = "Work";
    const struct {
        std::unique_ptr<ServiceAccountDialogModel> model;
        std::string title;
        std::string confirm;
    } cases[] = {
        {service("mcp"), "Add MCP connector", "Add"},
        {service("cloudy"), "Add Cloudy login", "Add"},
        {service("cloudy", row), "Edit Cloudy login", "Save changes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.model->title(), c.title);
        EXPECT_EQ(c.model->confirmTitle(), c.confirm);
    }
}

TEST_F(Desk, ServiceKeyFileFillsTheFieldOrItsPath)
{
    data::ServiceCatalog::setTableForTests(fileTable());
    const auto key = file("key.json", R"({"private_key": "-----BEGIN PRIVATE KEY-----", "client_email": "a@b.example"})");
    const auto bad = file("bad.json", R"({"type": "nothing"})");
    const auto& fields = data::ServiceCatalog::find("cloudy")->fields;
    data::AccountRow row;
    row.id = data::Guid::random();
    row.service = "cloudy";
    row.label = "Work";

    auto fresh = service("cloudy");
    fresh->note.set("an older problem");
    panel->answer = key;
    fresh->chooseFile(fields[0]);
    EXPECT_EQ(fresh->form->values.at("CLOUDY_KEY").substr(0, 16), R"({"private_key": )");
    EXPECT_EQ(*fresh->note, "");
    EXPECT_EQ(*fresh->info, "Key file loaded. It is kept encrypted, and the file itself is not needed after you press Add.");

    auto edited = service("cloudy", row);
    edited->chooseFile(fields[0]);
    EXPECT_TRUE(edited->info->ends_with("after you press Save changes."));

    // A file the reader refuses leaves the field as it was and shows the reader's words.
    panel->answer = bad;
    fresh->chooseFile(fields[0]);
    EXPECT_EQ(fresh->form->values.at("CLOUDY_KEY").substr(0, 16), R"({"private_key": )");
    EXPECT_EQ(*fresh->note, "That file is not a service account key: it needs a private key and a client e-mail.");
    EXPECT_EQ(*fresh->info, "");

    // A field that is not secret takes the path, whatever the file holds.
    fresh->chooseFile(fields[1]);
    EXPECT_EQ(fresh->form->values.at("CLOUDY_PATH"), bad.string());
    EXPECT_EQ(*fresh->info, "Path filled in. Ostrel uses the file where it is, so keep it there.");
    EXPECT_EQ(*fresh->note, "");

    // Cancelled: nothing changes, the notes stay.
    panel->answer.reset();
    fresh->chooseFile(fields[0]);
    EXPECT_EQ(*fresh->info, "Path filled in. Ostrel uses the file where it is, so keep it there.");
    EXPECT_EQ(panel->asked.back().title, "Choose the key file");
    EXPECT_TRUE(panel->asked.back().showHidden);
}

TEST_F(Desk, ServiceWarningOnceAndTokenPageHttpsOnly)
{
    data::ServiceCatalog::setTableForTests(fileTable());
    auto model = service("plainly");
    model->edit([](core::ServiceAccountForm& f) {
        f.label = "Work";
        f.values["PLAIN_TOKEN"] = "sk-ant-abcdefghijkl";
    });
    int saves = 0;
    const SaveDraft save = [&](const core::AccountDraft&) -> std::optional<std::string> {
        ++saves;
        return std::nullopt;
    };
    model->confirm(save);
    EXPECT_EQ(saves, 0);
    EXPECT_FALSE(model->note->empty());
    model->confirm(save);
    EXPECT_EQ(saves, 1);

    std::vector<std::string> opened;
    model->openPage = [&](const std::string& page) { opened.push_back(page); };
    model->openTokenPage();   // http: not opened
    auto cloudy = service("cloudy");
    cloudy->openPage = model->openPage;
    cloudy->openTokenPage();
    EXPECT_EQ(opened, std::vector<std::string>{"https://cloudy.example/tokens"});
}

TEST(AccountTypeList, SectionsNarrowedBySearch)
{
    data::CatalogTable table;
    table.categoryOrder = {"Zeta", "alpha", "Empty"};
    auto kind = [](std::string id, std::string name, std::string category, std::string cli) {
        data::ServiceKind k;
        k.id = std::move(id);
        k.name = std::move(name);
        k.category = std::move(category);
        k.cli = std::move(cli);
        return k;
    };
    table.services = {kind("zz", "zebra", "Zeta", "zcli"), kind("aa", "Apple", "Zeta", ""), kind("bb", "banana", "alpha", "doctl")};
    data::ServiceCatalog::setTableForTests(table);
    auto titles = [](const std::string& query) {
        std::vector<std::string> out;
        for (const auto& section : AccountTypeList::sections(query)) {
            std::string line = section.title + ":";
            for (const auto& tile : section.tiles)
                line += " " + tile.id;
            out.push_back(line);
        }
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(titles(""), (V{"General: git mcp", "alpha: bb", "Zeta: aa zz"}));
    EXPECT_EQ(titles(" \t"), titles(""));
    EXPECT_EQ(titles("  ZEB "), (V{"Zeta: zz"}));
    EXPECT_EQ(titles("doctl"), (V{"alpha: bb"}));   // a tool's name finds its service
    EXPECT_EQ(titles("tools can"), (V{"General: mcp"}));
    EXPECT_EQ(titles("bitbucket"), (V{"General: git"}));
    EXPECT_TRUE(titles("nothing like it").empty());
    data::ServiceCatalog::setTableForTests(std::nullopt);
}
