// PuTTY key files: read and converted, or refused with a sentence.

#include "FuzzSupport.h"

#include "OstrelSessions/Keys/PuttyKey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = ostrel::fuzz::text(data, size);
    if (!ostrel::sessions::PuttyKey::isPuttyKey(text))
        return 0;
    for (const auto& passphrase : {std::optional<std::string>(), std::optional<std::string>("fuzz")}) {
        try {
            (void)ostrel::sessions::PuttyKey::toOpenSsh(text, passphrase);
        } catch (const ostrel::Error&) {
        }
    }
    return 0;
}
