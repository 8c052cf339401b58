// The private key of a service-account key file someone hands the application: any PEM text
// gives a key or nothing, and the DER walk never reads past its data. The first byte picks the
// PEM reader or the walk over raw DER.

#include "FuzzSupport.h"

#include "OstrelAI/Vertex/RsaKey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace ostrel::ai;
    if (size < 1)
        return 0;
    const ostrel::ByteView bytes(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        (void)RsaKey::privateKey(ostrel::fuzz::text(bytes.data(), bytes.size()));
        return 0;
    }
    if (const auto inner = RsaKey::pkcs1FromPkcs8(bytes); inner && inner->size() > bytes.size())
        __builtin_trap();
    for (size_t at = 0; at < bytes.size();) {
        const auto element = RsaKey::element(bytes, at);
        if (!element)
            break;
        if (element->start < at || element->end < element->start || element->end > bytes.size())
            __builtin_trap();
        at = element->end;
    }
    return 0;
}
