// known_hosts files, which hold whatever servers and other programs put there: any text gives
// entries, each of which answers a lookup and has a fingerprint, and an entry written back for
// its first plain host pattern reads back with the same key.

#include "FuzzSupport.h"

#include "OstrelSessions/Import/KnownHostsParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace ostrel::sessions;
    for (const auto& entry : KnownHostsParser::parse(ostrel::fuzz::text(data, size))) {
        (void)entry.matches("db.example.com", 2222);
        (void)entry.fingerprintSha256();
        if (entry.isHashed() || entry.marker || entry.hostPatterns.empty())
            continue;
        const std::string& host = entry.hostPatterns.front();
        if (host.find_first_of("*?![]:,| \t\r@#") != std::string::npos || host.empty())
            continue;
        const auto again = KnownHostsParser::parseLine(KnownHostsParser::formatLine(host, 22, entry.keyType, entry.keyBytes));
        if (!again || again->keyBytes != entry.keyBytes || again->keyType != entry.keyType)
            __builtin_trap();
    }
    return 0;
}
