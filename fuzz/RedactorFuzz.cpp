// The redactor and the error log's scrubber over any text: each finishes, and a secret
// planted in the text on a line of its own never comes out, whatever stands around it.

#include "FuzzSupport.h"

#include "OstrelAI/Redactor.h"
#include "OstrelAppCore/Reports/ErrorReports.h"

#include <string>
#include <vector>

namespace {

constexpr std::string_view Secret = "Zq7SecretMaterialW3x";

// Each form puts the secret where one rule must take it out.
const std::vector<std::string>& plantings()
{
    static const std::vector<std::string> forms = {
        "password=" + std::string(Secret),
        "Authorization: Basic " + std::string(Secret),
        "https://user:" + std::string(Secret) + "@host.test/x",
        "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(Secret) + "\n-----END OPENSSH PRIVATE KEY-----",
        "sshpass -p " + std::string(Secret) + " ssh host",
        "mysql -u root -p" + std::string(Secret) + " db",
    };
    return forms;
}

void mustHide(const std::string& out)
{
    if (out.find(Secret) != std::string::npos)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string_view input = ostrel::fuzz::text(data + 1, size - 1);
    (void)ostrel::ai::Redactor::redact(input);
    (void)ostrel::core::ErrorReports::scrub(input);
    if (input.find(Secret) != std::string_view::npos)
        return 0;
    const size_t cut = input.empty() ? 0 : data[0] * input.size() / 256;
    const std::string planted = std::string(input.substr(0, cut)) + "\n" +
                                plantings()[data[0] % plantings().size()] + "\n" + std::string(input.substr(cut));
    mustHide(ostrel::ai::Redactor::redact(planted));
    mustHide(ostrel::core::ErrorReports::scrub(planted));
    for (const std::string& line : ostrel::core::ErrorReports::stack({planted}))
        mustHide(line);
    return 0;
}
