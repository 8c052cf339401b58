#include "OstrelPairing/PipeStream.h"
#include "OstrelPairing/SecureChannel.h"
#include "OstrelPairing/Wire.h"

#include <gtest/gtest.h>

namespace ostrel::pairing {
namespace {

// The case a call throws, or nothing when it returns.
template <class F> std::optional<TransferError> errorOf(F call)
{
    try {
        call();
    } catch (const TransferException& e) {
        return e.error();
    }
    return std::nullopt;
}

const Bytes Key1(32, 0x11);
const Bytes Key2(32, 0x22);

TEST(Wire, NameBytesCutWithoutSplittingACharacter)
{
    EXPECT_EQ(Wire::nameBytes(std::string(70, 'a')).size(), 64u);
    EXPECT_EQ(Wire::nameBytes(std::string(64, 'a')).size(), 64u);
    EXPECT_TRUE(Wire::nameBytes(std::nullopt).empty());
    // "€" is three bytes; placed so that bytes 64 and 65 (1-based) fall inside it.
    EXPECT_EQ(Wire::nameBytes(std::string(63, 'a') + "\u20ac").size(), 63u);
    EXPECT_EQ(Wire::nameBytes(std::string(62, 'a') + "\u20ac").size(), 62u);
    EXPECT_EQ(Wire::nameBytes(std::string(61, 'a') + "\u20ac").size(), 64u);
}

TEST(Wire, CleanNameRepairsControlsAndBlanks)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", "Unnamed PC"},
        {"  \t\x01\x7f ", "Unnamed PC"},
        {"Studio\tMac", "Studio Mac"},
        {"  Desk\n", "Desk"},
        {"bad\xff" "byte", "bad\uFFFDbyte"},
        {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
    };
    for (const auto& [raw, clean] : cases) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(Wire::cleanName(asBytes(raw)), clean);
    }
}

TEST(Wire, ErrorBodiesAreExactlyTwoBytes)
{
    EXPECT_EQ(Wire::errBody(TransferError::tooManyAttempts), (Bytes{0xF0, 0x0B}));
    EXPECT_EQ(Wire::isErr(Bytes{0xF0, 0x03}), TransferError::wrongPin);
    EXPECT_EQ(Wire::isErr(Bytes{0xF0, 0x00}), TransferError::badMessage);
    EXPECT_EQ(Wire::isErr(Bytes{0xF0, 0xFF}), TransferError::badMessage);
    EXPECT_EQ(Wire::isErr(Bytes{0xF0, 0x03, 0x00}), std::nullopt);
    EXPECT_EQ(Wire::isErr(Bytes{0xF1, 0x03}), std::nullopt);
    EXPECT_EQ(Wire::readBE32(Bytes{0x01, 0x02}), 0x0102u);
    EXPECT_EQ(Wire::readBE64(Wire::be64(0x0102030405060708)), 0x0102030405060708u);
    EXPECT_TRUE(Wire::constantTimeEquals(Bytes{}, Bytes{}));
    EXPECT_FALSE(Wire::constantTimeEquals(Bytes{1}, Bytes{1, 0}));
}

TEST(Wire, ReadBodyRefusesZeroAndOversizedLengthsBeforeTheBody)
{
    // Only the prefix is sent and the writer closes: a reader that went on to the body would
    // find the stream ended and report a lost connection instead of the length's fault.
    const std::pair<uint32_t, TransferError> cases[] = {
        {262'145, TransferError::tooLarge},
        {0xFFFF'FFFF, TransferError::tooLarge},
        {0, TransferError::badMessage},
    };
    for (const auto& [length, error] : cases) {
        SCOPED_TRACE(length);
        auto [a, b] = PipeStream::makePair();
        a->write(Wire::be32(length));
        a->close();
        EXPECT_EQ(errorOf([&b = b] { Wire::readBody(*b, Wire::maxFrameBody); }), error);
    }
    auto [a, b] = PipeStream::makePair();
    Wire::writeBody(*a, Bytes{1, 2, 3});
    EXPECT_EQ(Wire::readBody(*b, 3), (Bytes{1, 2, 3}));
    a->write(Wire::be32(4));
    a->close();
    EXPECT_EQ(errorOf([&b = b] { Wire::readBody(*b, 3); }), TransferError::tooLarge);

    // A garbage length says the peer sent something unreadable, not that the vault is large.
    auto [c, d] = PipeStream::makePair();
    c->write(Wire::be32(0xFFFF'FFFF));
    c->close();
    try {
        Wire::readBody(*d, Wire::maxFrameBody);
        ADD_FAILURE() << "read a body of 4 GiB";
    } catch (const TransferException& e) {
        EXPECT_EQ(e.message(), Words::forError(TransferError::badMessage));
    }
}

TEST(Handshake, HelloCarriesTagNonceAccountTagAndName)
{
    const Bytes nonce(16, 0xAB);
    const Bytes tag{1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes hello = Handshake::hello(tag, nonce, "User-1", "Desk");
    ASSERT_EQ(hello.size(), 59u + 4);
    const auto parsed = Handshake::parseHello(hello);
    EXPECT_EQ(parsed.sessionTag, tag);
    EXPECT_EQ(parsed.destinationNonce, nonce);
    EXPECT_EQ(parsed.accountTag, Wire::accountTag("  user-1\n", nonce));
    EXPECT_NE(parsed.accountTag, Wire::accountTag("user-2", nonce));
    EXPECT_EQ(parsed.deviceName, "Desk");
    EXPECT_EQ(Handshake::parseHello(Handshake::hello(std::nullopt, nonce, "u", "")).sessionTag, Bytes(8, 0));
}

TEST(Handshake, LayoutChecksComeBeforeTheVersion)
{
    const Bytes nonce(16, 1);
    Bytes hello = Handshake::hello(std::nullopt, nonce, "u", "123456789");
    Bytes shortLength = hello;
    shortLength[58] = 8;   // nine name bytes, length byte eight
    Bytes newer = hello;
    newer[1] = 2;
    Bytes newerAndWrong = shortLength;
    newerAndWrong[1] = 2;
    Bytes helloOk = Handshake::helloOk(nonce, "Studio");
    Bytes helloOkNewer = helloOk;
    helloOkNewer[1] = 2;
    Bytes helloOkLongName = helloOk;
    helloOkLongName[18] = 65;
    const std::pair<Bytes, TransferError> hellos[] = {
        {shortLength, TransferError::badMessage},
        {newer, TransferError::versionMismatch},
        {newerAndWrong, TransferError::badMessage},
        {Bytes(hello.begin(), hello.begin() + 58), TransferError::badMessage},
        {helloOk, TransferError::badMessage},   // a helloOk where a hello belongs
    };
    for (const auto& [body, error] : hellos)
        EXPECT_EQ(errorOf([&] { Handshake::parseHello(body); }), error);
    const std::pair<Bytes, TransferError> helloOks[] = {
        {Bytes(helloOk.begin(), helloOk.begin() + 18), TransferError::badMessage},
        {helloOkLongName, TransferError::badMessage},
        {helloOkNewer, TransferError::versionMismatch},
    };
    for (const auto& [body, error] : helloOks)
        EXPECT_EQ(errorOf([&] { Handshake::parseHelloOk(body); }), error);
    EXPECT_EQ(Handshake::parseHelloOk(helloOk).deviceName, "Studio");
    EXPECT_EQ(Handshake::parseHelloOk(Handshake::helloOk(nonce, "")).deviceName, "Unnamed PC");
}

TEST(SecureChannel, SealsWithTheCounterAsNonce)
{
    const Bytes payload{9, 8, 7};
    const Bytes sealed = SecureChannel::seal(Key1, 5, Wire::meta, payload);
    EXPECT_EQ(sealed.size(), payload.size() + 17);
    const auto opened = SecureChannel::open(Key1, 5, sealed);
    EXPECT_EQ(opened.type, Wire::meta);
    EXPECT_EQ(opened.payload, payload);
    EXPECT_EQ(errorOf([&] { SecureChannel::open(Key1, 4, sealed); }), TransferError::integrity);
    EXPECT_EQ(errorOf([&] { SecureChannel::open(Key2, 5, sealed); }), TransferError::integrity);
    EXPECT_EQ(errorOf([&] { SecureChannel::open(Key1, 5, Bytes(sealed.begin(), sealed.end() - 1)); }),
              TransferError::integrity);
    EXPECT_EQ(errorOf([&] { SecureChannel::open(Key1, 0, Bytes(16, 0)); }), TransferError::integrity);

    const Bytes empty = SecureChannel::seal(Key1, 0, Wire::allow, {});
    EXPECT_EQ(empty.size(), 17u);
    EXPECT_TRUE(SecureChannel::open(Key1, 0, empty).payload.empty());
}

TEST(SecureChannel, CountsEachDirectionFromZero)
{
    auto [a, b] = PipeStream::makePair();
    SecureChannel origin(a, Key1, Key2);
    SecureChannel destination(b, Key2, Key1);
    origin.send(Wire::confirm, Bytes(32, 1));
    origin.send(Wire::allow, {});
    destination.send(Wire::confirm, Bytes(32, 2));
    EXPECT_EQ(destination.receive().type, Wire::confirm);
    EXPECT_EQ(destination.receive().type, Wire::allow);
    EXPECT_EQ(origin.receive().payload, Bytes(32, 2));
    EXPECT_EQ(origin.sentCount(), 2u);
    EXPECT_EQ(destination.receivedCount(), 2u);
    EXPECT_EQ(origin.receivedCount(), 1u);

    // A frame replayed under an earlier counter does not open.
    a->write(Wire::frame(SecureChannel::seal(Key1, 1, Wire::allow, {})));
    EXPECT_EQ(errorOf([&] { destination.receive(); }), TransferError::integrity);
}

TEST(SecureChannel, ReceiveTellsErrorBodiesFromSealedOnes)
{
    const std::pair<Bytes, TransferError> cases[] = {
        {{0xF0, 0x03}, TransferError::wrongPin},
        {{0xF0, 0x05}, TransferError::busy},
        {{0xF0, 0x00}, TransferError::badMessage},
        {{0xF0, 0xFF}, TransferError::badMessage},
        {{0x30}, TransferError::badMessage},
        {{0x30, 0x00}, TransferError::badMessage},
        {Bytes(16, 0x30), TransferError::badMessage},
        {Bytes(17, 0x30), TransferError::integrity},
    };
    for (const auto& [body, error] : cases) {
        SCOPED_TRACE(testing::PrintToString(body));
        auto [a, b] = PipeStream::makePair();
        SecureChannel channel(b, Key1, Key2);
        Wire::writeBody(*a, body);
        try {
            channel.receive();
            ADD_FAILURE() << "no error";
        } catch (const TransferException& e) {
            EXPECT_EQ(e.error(), error);
            EXPECT_EQ(e.message(), Words::forError(error));
        }
    }
}

} // namespace
} // namespace ostrel::pairing
