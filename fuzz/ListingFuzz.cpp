// What a server prints for a folder: `ls -la` text through the listing parser, and the SCP
// fallback's listing of it (whole, or cut at the output limit).

#include "FuzzSupport.h"

#include "OstrelSessions/Sftp/LsParser.h"
#include "OstrelSessions/Sftp/ScpFallback.h"

#include <chrono>

using namespace ostrel::sessions;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string output(ostrel::fuzz::text(data + 1, size - 1));
    const FileTime now = std::chrono::time_point_cast<FileTime::duration>(
        std::chrono::system_clock::time_point(std::chrono::seconds(1735725600)));
    for (const auto& entry : LsParser::parse(output, "/srv", now))
        if (entry.fullPath.rfind("/srv/", 0) != 0)
            __builtin_trap();
    const ExecResult result{data[0] & 1 ? 0 : 2, output, "", (data[0] & 2) != 0, (data[0] & 4) != 0};
    ScpFallback fallback([&](const ostrel::platform::ShellLine&, double, const CancelToken&) { return result; },
                         [](const CancelToken&) { return ostrel::platform::ShellRules::posix; });
    try {
        (void)fallback.list("/srv");
    } catch (const ostrel::Error&) {
    }
    return 0;
}
