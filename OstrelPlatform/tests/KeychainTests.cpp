#include "OstrelPlatform/Keychain.h"

#include "OstrelPlatform/Files.h"
#include "testsupport/Keyring.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::platform;
using ostrel::testsupport::Keyring;
namespace fs = std::filesystem;

TEST(Keychain, SecretServiceItemsRoundTrip)
{
    Keyring::running();
    const Bytes secret = {0, 1, 2, 0xff, 0};   // raw bytes, zeros included
    Keychain::remove("ostrel.test", "round-trip");
    EXPECT_EQ(Keychain::find("ostrel.test", "round-trip").status, Keychain::Status::notFound);
    const Keychain::Added added = Keychain::add("ostrel.test", "round-trip", secret, "Ostrel test item");
    EXPECT_TRUE(added.ok);
    EXPECT_EQ(added.store, Keychain::Store::secretService);
    // A second add under the same names is refused, and the first item stays as it was: the
    // Secret Service's own store would have replaced it.
    EXPECT_FALSE(Keychain::add("ostrel.test", "round-trip", asBytes("other"), "Ostrel test item").ok);
    const Keychain::Lookup found = Keychain::find("ostrel.test", "round-trip");
    EXPECT_EQ(found.status, Keychain::Status::found);
    EXPECT_EQ(found.store, Keychain::Store::secretService);
    EXPECT_EQ(found.data, secret);
    EXPECT_EQ(Keychain::find("ostrel.test", "other-account").status, Keychain::Status::notFound);
    Keychain::remove("ostrel.test", "round-trip");
    EXPECT_EQ(Keychain::find("ostrel.test", "round-trip").status, Keychain::Status::notFound);
}

TEST(Keychain, KeyFilesAreNeverReplacedAndStayInTheirFolder)
{
    Keyring::withoutKeyring();
    const fs::path folder = Keychain::keyFileFolder();
    struct Case { const char* service; const char* account; };
    const Case names[] = {{"ostrel.app", "local-store-key"}, {"../..", "a/b"}, {".hidden", "\xc3\xa9\n"}};
    for (const auto& n : names) {
        SCOPED_TRACE(n.service);
        EXPECT_EQ(Keychain::find(n.service, n.account).status, Keychain::Status::notFound);
        const Keychain::Added first = Keychain::add(n.service, n.account, asBytes("first"), "label");
        EXPECT_TRUE(first.ok);
        EXPECT_EQ(first.store, Keychain::Store::keyFile);
        EXPECT_FALSE(Keychain::add(n.service, n.account, asBytes("second"), "label").ok);
        const Keychain::Lookup found = Keychain::find(n.service, n.account);
        EXPECT_EQ(found.status, Keychain::Status::found);
        EXPECT_EQ(found.store, Keychain::Store::keyFile);
        EXPECT_EQ(toString(found.data), "first");
    }
    EXPECT_EQ(Files::modeOf(folder), 0700u);
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_EQ(Files::modeOf(entry.path()), 0600u) << entry.path();
        ++count;
    }
    EXPECT_EQ(count, std::size(names));   // no temporaries left, nothing written elsewhere
    for (const auto& n : names)
        Keychain::remove(n.service, n.account);
    EXPECT_TRUE(fs::is_empty(folder));
}
