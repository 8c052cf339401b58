// What a paired phone sends through the relay: the sealed text of a row, the message inside
// it, and the answers read from it; and the cutting of an answer into reply fragments for it.
// Each either reads or is dropped; the fragments keep their limits. The first byte picks one.

#include "FuzzSupport.h"

#include "OstrelPhoneControl/PhoneFrame.h"
#include "OstrelPhoneControl/PhoneMessages.h"
#include "OstrelPhoneControl/ReplyFragments.h"

using namespace ostrel;
using namespace ostrel::phonecontrol;

namespace {

const PhonePair& pair()
{
    static const PhonePair fixed = [] {
        PhonePair p;
        p.pairId = *data::Guid::parse("6b1e2a0c-4f3d-4e8a-9c71-2d5f8e0a1b23");
        p.peerDeviceId = *data::Guid::parse("7c2f3b1d-5a4e-4f9b-8d82-3e6a9f1b2c34");
        p.peerPublic = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";
        p.myPrivate = "d4p1u3N0YmxlLWZ1enota2V5LWZvci10ZXN0cyEhISE=";
        p.myPublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
        return p;
    }();
    return fixed;
}

void readInbound(ByteView bytes)
{
    bool newer = false;
    const auto message = PhoneMessages::read(bytes, newer);
    if (!message)
        return;
    (void)PhoneMessages::readAsk(*message);
    (void)PhoneMessages::readAnswer(*message);
}

void fragments(std::string_view answer)
{
    const auto parts = ReplyFragments::split("ask-1", answer);
    if (parts.empty() || int64_t(parts.size()) > ReplyFragments::maxFragments || !parts.back().final)
        __builtin_trap();
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].seq != int64_t(i) || parts[i].text.size() > ReplyFragments::maxTextBytes)
            __builtin_trap();
        if (parts[i].final != (i + 1 == parts.size()))
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const ByteView bytes(data + 2, size - 2);
    const std::string_view text = fuzz::text(bytes.data(), bytes.size());
    switch (data[0] % 3) {
    case 0: {
        RelayMessage row;
        row.pairId = pair().pairId;
        row.dir = data[1] % 2 ? "p2d" : "d2p";
        row.counter = int64_t(data[1]) - 8;
        row.sealed = std::string(text);
        const auto opened = PhoneFrame::open(pair(), PhoneDirection::phoneToPc, row);
        if (opened.check != PhoneFrame::Check::opened && !opened.plaintext.empty())
            __builtin_trap();
        if (opened.check == PhoneFrame::Check::opened)
            readInbound(opened.plaintext);
        break;
    }
    case 1:
        readInbound(bytes);
        break;
    default:
        try {
            fragments(text);
        } catch (const std::exception&) {
            // Text that is not valid UTF-8 cannot be written into a message; the caller repairs it first.
        }
        break;
    }
    return 0;
}
