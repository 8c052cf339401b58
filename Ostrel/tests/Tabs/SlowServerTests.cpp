// A server that is slow rather than gone, as the person meets it: a tab on the real sshd behind
// a relay that stops reading the connection for a few seconds while a large paste goes out and
// keep-alives come due. The tab must stay and the paste arrive whole and in order.

#include "ComposedApp.h"

#include "testsupport/StallingRelay.h"

#include <QClipboard>
#include <QGuiApplication>

#include <charconv>
#include <filesystem>

#include <arpa/inet.h>

namespace ostrel::app::test {
namespace {

class SlowServer : public ComposedApp {};

// The connection's own socket to the relay, found among this process's descriptors, given a
// send buffer as small as the kernel allows: on loopback it would otherwise grow past what a
// channel's window lets out at once, which a real link's seldom does.
bool shrinkSendBufferTowards(uint16_t port)
{
    bool found = false;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        const std::string name = entry.path().filename().string();
        std::from_chars(name.data(), name.data() + name.size(), fd);
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET
            || ntohs(peer.sin_port) != port)
            continue;
        const int small = 1;
        found |= ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0;
    }
    return found;
}

TEST_F(SlowServer, APasteIntoAServerThatStopsReadingArrivesWholeOnAScreen)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    testsupport::StallingRelay relay(static_cast<uint16_t>(testsupport::Sshd::shared().port()));
    signIn();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(windowed.window));
    core::ClientDraft draft;
    draft.name = "slow";
    draft.protocolName = "ssh";
    draft.host = "127.0.0.1";
    draft.port = relay.port();
    draft.username = testsupport::sshTestAccount().user;
    draft.options.shellIntegration = false;
    draft.options.keepalive = 1;
    draft.newSecret = core::ClientSecret{std::nullopt,
                                         fileText(testsupport::Sshd::shared().clientKeyPath(testsupport::SshKeyKind::Ed25519)),
                                         std::nullopt, std::nullopt};
    save(draft);
    const auto tab = connectFromCard("slow");
    ASSERT_TRUE(tab && settled(tab));
    ASSERT_EQ(tab->ended.get(), std::nullopt);
    ASSERT_TRUE(shrinkSendBufferTowards(relay.port()));

    constexpr size_t Size = 512 * 1024;
    std::string paste(Size, 0);
    for (size_t i = 0; i < Size; ++i)
        paste[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    // Raw, so that the terminal takes a line of any length as it stands. The paste goes only
    // once the terminal is raw: before, its line discipline would echo it and cut its lines.
    // The shell joins the mark, so the echoed command line does not show it.
    type(tab, QString::fromStdString("stty raw -echo; echo RAW\"\"-NOW; head -c " + std::to_string(Size)
                                     + " | sha256sum; stty sane"));
    ASSERT_TRUE(waitFor([&] { return shows(tab, "RAW-NOW"); }, 30s)) << screenText(*tab->emulator);
    QGuiApplication::clipboard()->setText(QString::fromStdString(paste));
    relay.stall();
    dynamic_cast<TabTerminalView&>(tab->view()).widget()->paste();
    // Three keep-alive intervals without the server reading: a bounded look for the tab's end.
    EXPECT_FALSE(waitFor([&] { return tab->ended.get().has_value(); }, 3500ms))
        << (tab->ended.get() && tab->ended.get()->error ? *tab->ended.get()->error : "");
    relay.resume();
    const std::string digest = platform::Crypto::hexLower(
        platform::Crypto::sha256(ByteView(reinterpret_cast<const uint8_t*>(paste.data()), paste.size())));
    EXPECT_TRUE(shows(tab, digest)) << screenText(*tab->emulator);
    EXPECT_EQ(tab->ended.get(), std::nullopt);
}

} // namespace
} // namespace ostrel::app::test
