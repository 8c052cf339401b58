#include "OstrelAppCore/HostTransfer/HostQrPlan.h"


namespace ostrel::core {

namespace {

std::string hosts(int64_t count)
{
    return std::to_string(count) + (count == 1 ? " host" : " hosts");
}

} // namespace

HostQrPlan::Pages HostQrPlan::pages(const std::vector<transfer::HostEntry>& entries)
{
    // Each host is written once; every try compresses the page anew, as the codec does.
    std::vector<std::string> written;
    written.reserve(entries.size());
    for (const auto& entry : entries)
        written.push_back(transfer::HostCodec::compactEntry(entry));
    Pages result;
    std::vector<std::string_view> page;
    std::optional<std::string> code;
    const auto close = [&] {
        if (code && !page.empty()) {
            result.codes.push_back(*code);
            result.counts.push_back(static_cast<int64_t>(page.size()));
        }
        page.clear();
        code.reset();
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        page.push_back(written[i]);
        if (auto grown = transfer::HostCodec::toQrTextOfEntries(page)) {
            code = std::move(grown);
            continue;
        }
        page.pop_back();
        close();
        if (auto alone = transfer::HostCodec::toQrTextOfEntries({written[i]})) {
            page.push_back(written[i]);
            code = std::move(alone);
        } else {
            result.left.push_back(entries[i].name);
        }
    }
    close();
    return result;
}

std::string HostTransferText::exported(int64_t count, const std::string& path)
{
    return "Saved " + hosts(count) + " to:\n\n" + path
        + "\n\nNo passwords or keys are in the file. Import it in Ostrel on the other device.";
}

std::string HostTransferText::importQuestion(const transfer::HostParseResult& parsed)
{
    const int64_t count = static_cast<int64_t>(parsed.hosts.size());
    std::string text = "Add " + hosts(count) + "?\n\n";
    for (size_t i = 0; i < parsed.hosts.size() && i < 8; ++i) {
        const auto& host = parsed.hosts[i];
        if (i > 0)
            text += "\n";
        text += "  \u2022  " + host.name + "  (" + host.protocol + "://" + host.host.value_or("");
        if (host.port)
            text += ":" + std::to_string(*host.port);
        text += ")";
    }
    if (count > 8)
        text += "\n  \u2026 and " + std::to_string(count - 8) + " more";
    text += "\n\nHosts you already have are skipped. No passwords or keys come with them: you sign in on this device.";
    if (!parsed.problems.empty()) {
        text += "\n\nNot added:\n";
        for (size_t i = 0; i < parsed.problems.size() && i < 5; ++i)
            text += (i > 0 ? "\n" : "") + parsed.problems[i];
    }
    return text;
}

std::string HostTransferText::imported(int64_t added, int64_t skipped)
{
    std::string text = "Added " + hosts(added);
    if (skipped < 1)
        return text + ".";
    return text + "; " + std::to_string(skipped) + " you already had " + (skipped == 1 ? "was" : "were") + " skipped.";
}

std::string HostTransferText::qrCaption(int64_t count)
{
    return hosts(count) + ". Scan this with Ostrel on another device to add " + (count == 1 ? "it" : "them")
        + ". It holds where to connect, never a password or key.";
}

} // namespace ostrel::core
