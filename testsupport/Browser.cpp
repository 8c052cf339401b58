#include "testsupport/Browser.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <chrono>
#include <fstream>
#include <sstream>

namespace ostrel::testsupport {

BrowserVisit visitInBrowser(const std::string& url)
{
    TempDir folder("ostrel-browser");
    const auto bodyFile = folder.path() / "body";
    const auto jar = folder.path() / "cookies";
    const auto result = runCommand("curl -sS -L --noproxy '*' --max-time 20 -c " + shellQuote(jar.string()) + " -b "
                                   + shellQuote(jar.string()) + " -o " + shellQuote(bodyFile.string())
                                   + " -w '%{http_code} %{url_effective}' " + shellQuote(url));
    BrowserVisit visit;
    visit.exitCode = result.exitCode;
    const size_t space = result.output.find(' ');
    if (space != std::string::npos) {
        visit.status = std::atoi(result.output.substr(0, space).c_str());
        visit.finalUrl = result.output.substr(space + 1);
    }
    std::stringstream body;
    body << std::ifstream(bodyFile).rdbuf();
    visit.body = body.str();
    return visit;
}

std::string totpCode(const std::string& base32Secret, int stepsFromNow)
{
    const auto now = std::chrono::system_clock::now() + std::chrono::seconds(30 * stepsFromNow);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto result = runCommand("oathtool --totp -b -N @" + std::to_string(seconds) + " " + shellQuote(base32Secret));
    std::string code = result.output;
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r'))
        code.pop_back();
    return code;
}

} // namespace ostrel::testsupport
