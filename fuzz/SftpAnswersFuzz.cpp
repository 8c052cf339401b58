// A server's SFTP answers, each taken apart as the client takes it: a status and its text, a
// handle, attributes and the listing entry they make, a NAME's entries, the statvfs and limits
// replies. Every read stays inside its message; one that runs past says so and gives nothing.
// The input is a run of messages, each a 32-bit length and that many bytes (type, id, fields).

#include "FuzzSupport.h"

#include "OstrelSessions/Sftp/SftpWire.h"

using namespace ostrel;
using namespace ostrel::sessions;

namespace {

void readFields(uint8_t type, SftpWire::Reader& fields)
{
    switch (type) {
    case SftpWire::Status:
        (void)fields.u32();
        if (!fields.atEnd()) {
            (void)fields.string();
            (void)fields.string();
        }
        break;
    case SftpWire::Handle:
        (void)fields.string();
        break;
    case SftpWire::Attrs:
        if (const auto attributes = fields.attributes(); fields.ok())
            (void)SftpWire::entryFrom(attributes, "name", "/a/name");
        break;
    case SftpWire::Name:
        for (uint32_t count = fields.u32(), i = 0; fields.ok() && i < count && i < 4096; ++i) {
            const std::string name(fields.string());
            (void)fields.string();
            const auto attributes = fields.attributes();
            if (fields.ok())
                (void)SftpWire::entryFrom(attributes, name, "/a/" + name);
        }
        break;
    default:   // statvfs@openssh.com and limits@openssh.com answers: numbers only
        for (int i = 0; i < 11 && fields.ok(); ++i)
            (void)fields.u64();
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ByteView input(data, size);
    size_t at = 0;
    while (size - at >= 4) {
        const uint32_t length = uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8
            | data[at + 3];
        at += 4;
        if (length > size - at)
            return 0;
        SftpWire::Reader message(input.subspan(at, length));
        at += length;
        const uint8_t type = message.u8();
        (void)message.u32();
        if (!message.ok())
            continue;
        readFields(type, message);
    }
    return 0;
}
