// What the backend hands a member's computer: the organisation's policy document and the signed
// wipe commands of a device poll. Any JSON gives a policy or none and a command or none; a
// command that parses is checked against this device and gives a verdict. The first byte picks
// the reader.

#include "FuzzSupport.h"

#include "OstrelAppCore/Team/TeamPolicy.h"
#include "OstrelAppCore/Team/TeamWipe.h"
#include "OstrelData/JSONValue.h"

using namespace ostrel;
using namespace ostrel::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    data::JSONValue document;
    try {
        document = data::JSONValue::parse(ByteView(data + 1, size - 1));
    } catch (const data::JSONValue::ParseError&) {
        return 0;
    }
    if (data[0] % 2 == 0) {
        (void)TeamPolicy::parse(document);
        return 0;
    }
    const auto command = WipeCommand::parse(document);
    if (!command)
        return 0;
    (void)command->signedText();
    PinRecord pins;
    pins.orgId = command->orgId;
    pins.userId = command->targetUserId;
    const auto check = TeamWipeVerifier::check(*command, command->targetDeviceId, pins, TeamDate{});
    if ((check.verdict == WipeVerdict::Verified) != check.detail.empty())
        __builtin_trap();
    return 0;
}
