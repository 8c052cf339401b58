// The SSH ciphers as the running program uses them: a tab and the files connection of a saved
// client, against the real sshd offering only one AES-CTR key size and rekeying every 64 KiB,
// and against Dropbear. A fault in the keystream breaks the first MAC after it, which ends the
// connection; the tab's output and the files moved must arrive whole.

#include "ComposedApp.h"

#include "OstrelSessions/Sftp/Sftp.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "testsupport/Dropbear.h"
#include "testsupport/TempHome.h"

#include <QGuiApplication>

#include <libssh2.h>

#include <filesystem>

namespace ostrel::app::test {
namespace {

class AesCtrApp : public ComposedApp {
protected:
    data::ClientRow clientOf(const std::string& name, const testsupport::SshServer& server)
    {
        return save(sshDraft(name, server, server.user()));
    }

    // A tab that prints some 170 KB, then SFTP up and down over the files connection.
    void carry(const std::string& name, const testsupport::SshServer& server, const char* cipher)
    {
        const auto row = clientOf(name, server);
        app->page.set(Page::Home);
        const auto tab = connectFromCard(name);
        ASSERT_TRUE(tab && settled(tab));
        ASSERT_EQ(tab->ended.get(), std::nullopt);
        type(tab, "seq 1 30000 | cat; echo \"seq ended $((6 * 7))\"");
        EXPECT_TRUE(shows(tab, "seq ended 42")) << screenText(*tab->emulator) << server.log();
        EXPECT_EQ(tab->ended.get(), std::nullopt);

        const auto held = background(row);
        ASSERT_TRUE(waitFor([&] { return held->done.load(); }, 30s)) << held->error;
        ASSERT_TRUE(held->connection) << held->error;
        held->connection->perform([&] {
            EXPECT_STREQ(libssh2_session_methods(held->connection->session(), LIBSSH2_METHOD_CRYPT_CS), cipher);
            EXPECT_STREQ(libssh2_session_methods(held->connection->session(), LIBSSH2_METHOD_CRYPT_SC), cipher);
        });
        testsupport::TempDir folder("ostrel-aes-ctr-app");
        fs::permissions(folder.path(), fs::perms::all);    // the server's account writes here
        const std::string local = (folder / "up.bin").string();
        const Bytes content = platform::Crypto::randomBytes(1024 * 1024 + 4321);
        std::ofstream(local, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), long(content.size()));
        const auto sftp = held->connection->openSftp();
        sftp->upload(local, (folder / "there.bin").string());
        sftp->download((folder / "there.bin").string(), (folder / "back.bin").string());
        sftp->close();
        const std::string sent(content.begin(), content.end());
        EXPECT_TRUE(fileText((folder / "there.bin").string()) == sent) << server.log();
        EXPECT_TRUE(fileText((folder / "back.bin").string()) == sent) << server.log();
    }
};

TEST_F(AesCtrApp, ATabAndItsFilesCarryEveryAesCtrCipherThroughFrequentRekeysOnAScreen)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    signIn();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(windowed.window));
    for (const char* cipher : {"aes128-ctr", "aes192-ctr", "aes256-ctr"}) {
        SCOPED_TRACE(cipher);
        testsupport::SshdConfig config;
        config.extraLines = {std::string("Ciphers ") + cipher, "RekeyLimit 64K"};
        testsupport::Sshd sshd(config);
        carry(cipher, sshd, cipher);
    }
    // The SSH library's first choice, aes128-ctr, is one Dropbear offers.
    if (testsupport::Dropbear::available()) {
        SCOPED_TRACE("Dropbear");
        carry("dropbear", testsupport::Dropbear::shared(), "aes128-ctr");
    }
}

} // namespace
} // namespace ostrel::app::test
