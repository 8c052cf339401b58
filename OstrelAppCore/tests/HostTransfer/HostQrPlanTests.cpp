#include "OstrelAppCore/HostTransfer/HostQrPlan.h"

#include "OstrelPlatform/Crypto.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace ostrel;
using namespace ostrel::core;
using transfer::HostEntry;

namespace {

// Random names keep the deflate from shrinking the list to nothing.
HostEntry host(const std::string& tag, size_t nameBytes = 12)
{
    HostEntry entry;
    entry.name = tag + "-" + platform::Crypto::hexLower(platform::Crypto::randomBytes(nameBytes));
    entry.host = "h.example";
    entry.port = 22;
    return entry;
}

size_t fitting()
{
    std::vector<HostEntry> page;
    while (true) {
        page.push_back(host("probe"));
        if (!transfer::HostCodec::toQrText(page))
            return page.size() - 1;
    }
}

} // namespace

TEST(HostQrPlan, PagesInListOrder)
{
    EXPECT_EQ(HostQrPlan::pages({}), HostQrPlan::Pages{});
    const auto small = HostQrPlan::pages({host("a"), host("b"), host("c")});
    ASSERT_EQ(small.codes.size(), 1u);
    EXPECT_EQ(small.counts, std::vector<int64_t>{3});
    EXPECT_EQ(transfer::HostCodec::parse(small.codes[0]).hosts.size(), 3u);

    const size_t perPage = fitting();
    std::vector<HostEntry> list;
    for (size_t i = 0; i < perPage * 5 / 2; ++i)
        list.push_back(host(std::to_string(i)));
    const auto plan = HostQrPlan::pages(list);
    ASSERT_EQ(plan.codes.size(), 3u);
    EXPECT_EQ(std::accumulate(plan.counts.begin(), plan.counts.end(), int64_t{0}), int64_t(list.size()));
    size_t next = 0;
    for (const auto& code : plan.codes)
        for (const auto& read : transfer::HostCodec::parse(code).hosts)
            EXPECT_EQ(read.name, list[next++].name) << "hosts stay in list order";
    EXPECT_TRUE(plan.left.empty());

    // A host too large alone is left out, and closes the page before it.
    HostEntry huge = host("huge");
    huge.name = platform::Crypto::base64(platform::Crypto::randomBytes(3000));
    const auto cut = HostQrPlan::pages({host("a"), huge, host("b")});
    EXPECT_EQ(cut.counts, (std::vector<int64_t>{1, 1}));
    EXPECT_EQ(cut.left, std::vector<std::string>{huge.name});
}

TEST(HostTransferText, Sentences)
{
    EXPECT_EQ(HostTransferText::exported(1, "/p/h.json"),
              "Saved 1 host to:\n\n/p/h.json\n\nNo passwords or keys are in the file. Import it in Ostrel on the other device.");
    EXPECT_EQ(HostTransferText::imported(0, 0), "Added 0 hosts.");
    EXPECT_EQ(HostTransferText::imported(1, 1), "Added 1 host; 1 you already had was skipped.");
    EXPECT_EQ(HostTransferText::imported(2, 3), "Added 2 hosts; 3 you already had were skipped.");
    EXPECT_EQ(HostTransferText::qrCaption(1),
              "1 host. Scan this with Ostrel on another device to add it. It holds where to connect, never a password or key.");
    EXPECT_EQ(HostTransferText::qrCaption(0),
              "0 hosts. Scan this with Ostrel on another device to add them. It holds where to connect, never a password or key.");

    transfer::HostParseResult parsed;
    for (int i = 0; i < 9; ++i) {
        HostEntry entry;
        entry.name = "h" + std::to_string(i);
        if (i > 0) {
            entry.host = "x";
            entry.port = 22;
        }
        parsed.hosts.push_back(entry);
    }
    for (int i = 0; i < 7; ++i)
        parsed.problems.push_back("p" + std::to_string(i));
    const std::string text = HostTransferText::importQuestion(parsed);
    EXPECT_TRUE(text.starts_with("Add 9 hosts?\n\n  \u2022  h0  (ssh://)\n  \u2022  h1  (ssh://x:22)\n")) << text;
    EXPECT_NE(text.find("  \u2022  h7  (ssh://x:22)\n  \u2026 and 1 more\n\nHosts you already have are skipped."), std::string::npos);
    EXPECT_EQ(text.find("h8"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n\nNot added:\np0\np1\np2\np3\np4")) << text;
    parsed.hosts.resize(8);
    parsed.problems.clear();
    EXPECT_EQ(HostTransferText::importQuestion(parsed).find("more"), std::string::npos);
    EXPECT_TRUE(HostTransferText::importQuestion(parsed).ends_with("you sign in on this device."));
}
