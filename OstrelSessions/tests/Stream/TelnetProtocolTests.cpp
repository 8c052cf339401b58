#include "OstrelSessions/Stream/TelnetProtocol.h"

#include <gtest/gtest.h>

using ostrel::Bytes;
using ostrel::sessions::TelnetProtocol;

namespace {

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes ascii(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

} // namespace

TEST(TelnetProtocol, AnswersNegotiationAsTheOptionTableSays)
{
    struct Case {
        const char* name;
        std::vector<Bytes> reads;   // processed in order on one protocol
        Bytes data;
        Bytes replies;              // all replies together
        int cols = 80, rows = 24;
    };
    const Case cases[] = {
        {"DO terminal type, then SEND", {{255, 253, 24}, {255, 250, 24, 1, 255, 240}}, {},
         concat({{255, 251, 24}, {255, 250, 24, 0}, ascii("xterm-256color"), {255, 240}})},
        {"SEND before DO is ignored", {{255, 250, 24, 1, 255, 240}}, {}, {}},
        {"DO window size reports the size", {{255, 253, 31}}, {}, {255, 251, 31, 255, 250, 31, 0, 132, 0, 43, 255, 240}, 132, 43},
        {"a width of 255 is doubled", {{255, 253, 31}}, {}, {255, 251, 31, 255, 250, 31, 0, 255, 255, 0, 24, 255, 240}, 255, 24},
        {"WILL echo twice answered once", {{255, 251, 1}, {255, 251, 1}}, {}, {255, 253, 1}},
        {"DO echo refused every time", {{255, 253, 1}, {255, 253, 1}}, {}, {255, 252, 1, 255, 252, 1}},
        {"WILL status refused", {{255, 251, 5}}, {}, {255, 254, 5}},
        {"WONT after WILL clears", {{255, 251, 3}, {255, 252, 3}, {255, 252, 3}}, {}, {255, 253, 3, 255, 254, 3}},
        {"DONT after DO clears", {{255, 253, 0}, {255, 254, 0}}, {}, {255, 251, 0, 255, 252, 0}},
        {"CR NUL in text mode is CR", {{'a', 13, 0, 'b'}}, {'a', 13, 'b'}, {}},
        {"CR LF stays", {{13, 10}}, {13, 10}, {}},
        {"CR NUL after WILL binary stays", {{255, 251, 0, 13, 0}}, {13, 0}, {255, 253, 0}},
        {"escaped 255", {{255, 255}}, {255}, {}},
        {"command split across reads", {{255}, {253, 31}}, {}, {255, 251, 31, 255, 250, 31, 0, 80, 0, 24, 255, 240}},
        {"NOP and GA dropped", {{'x', 255, 241, 255, 249, 'y'}}, {'x', 'y'}, {}},
        {"unknown subnegotiation ignored", {{255, 250, 99, 1, 2, 255, 255, 255, 240, 'z'}}, {'z'}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetProtocol telnet("xterm-256color", c.cols, c.rows);
        Bytes data, replies;
        for (const auto& read : c.reads)
            telnet.process(read, data, replies);
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(replies, c.replies);
    }
}

TEST(TelnetProtocol, ReportsTheTerminalTypeAsAsciiAndCutsLongSubnegotiations)
{
    TelnetProtocol telnet("vt-é", 80, 24);
    Bytes data, replies;
    telnet.process(Bytes{255, 253, 24}, data, replies);
    replies.clear();
    // A request padded past 1,024 bytes is still recognised by its first two bytes.
    Bytes request = {255, 250, 24, 1};
    request.insert(request.end(), 3000, 'p');
    request.insert(request.end(), {255, 240, 'k'});
    telnet.process(request, data, replies);
    EXPECT_EQ(replies, concat({{255, 250, 24, 0}, ascii("vt-??"), {255, 240}}));
    EXPECT_EQ(data, Bytes{'k'});
}

TEST(TelnetProtocol, WindowSizeIsSentOnlyOnceAgreedAndFollowsResizes)
{
    TelnetProtocol telnet("xterm", 80, 24);
    EXPECT_FALSE(telnet.setWindowSize(132, 43));
    EXPECT_FALSE(telnet.windowSizeEnabled());
    Bytes data, replies;
    telnet.process(Bytes{255, 253, 31}, data, replies);
    EXPECT_EQ(replies, (Bytes{255, 251, 31, 255, 250, 31, 0, 132, 0, 43, 255, 240}));
    EXPECT_TRUE(telnet.windowSizeEnabled());
    EXPECT_EQ(telnet.setWindowSize(300, 50), (Bytes{255, 250, 31, 1, 44, 0, 50, 255, 240}));
}

TEST(TelnetProtocol, EscapesOutgoingBytes)
{
    TelnetProtocol telnet("xterm", 80, 24);
    EXPECT_EQ(telnet.encodeOutgoing(Bytes{13}), (Bytes{13, 0}));
    EXPECT_EQ(telnet.encodeOutgoing(ascii("ls\r\n")), ascii("ls\r\n"));
    EXPECT_EQ(telnet.encodeOutgoing(Bytes{13, 'a'}), (Bytes{13, 0, 'a'}));
    EXPECT_EQ(telnet.encodeOutgoing(Bytes{65, 255, 66}), (Bytes{65, 255, 255, 66}));
    Bytes data, replies;
    telnet.process(Bytes{255, 253, 0}, data, replies);   // binary agreed: CR goes alone
    EXPECT_EQ(telnet.encodeOutgoing(Bytes{13}), (Bytes{13}));
}
