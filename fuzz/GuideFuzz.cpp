// What the browser extension sends the native host (length-prefixed frames of JSON, each
// checked before it goes on) and the guide files of the catalogue: any bytes give frames or a
// failure, any message a verdict, any guide file a guide and its problems or a refusal. The
// first byte picks the reader.

#include "FuzzSupport.h"

#include "OstrelAI/Json/JSON.h"
#include "OstrelAppCore/Guide/GuideCatalog.h"
#include "OstrelAppCore/Guide/GuideMessages.h"
#include "OstrelAppCore/Guide/NativeFraming.h"

using namespace ostrel;
using namespace ostrel::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] % 2 == 0) {
        fuzz::FedSocket socket(data + 1, size - 1);
        const platform::CancelToken never;
        FdSource source(socket.fd(), never);
        for (;;) {
            const auto frame = NativeFraming::read(source, NativeFraming::maxIncoming);
            if (!frame.bytes)
                break;
            if (frame.bytes->size() > NativeFraming::maxIncoming)
                __builtin_trap();
            const auto message = ai::JSON::parse(ByteView(*frame.bytes));
            if (message && message->isObject())
                (void)GuideMessages::checkFromExtension(*message->objectValue(), nullptr);
        }
        return 0;
    }
    try {
        const Guide guide = GuideCatalog::parse(fuzz::text(data + 1, size - 1));
        (void)GuideCatalog::problems(guide, GuideDay::of(2026, 12, 1), "ostrel.example");
        (void)GuideCatalog::warning(guide);
    } catch (const GuideParseError&) {
    }
    return 0;
}
