#include "OstrelAppCore/Search/SearchLogic.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::core;
using data::Guid;

namespace {

data::ClientRow sshClient(std::string name, std::string user, std::string host)
{
    data::ClientRow row;
    row.id = Guid::random();
    row.name = std::move(name);
    row.protocol = "ssh";
    row.username = std::move(user);
    row.host = std::move(host);
    return row;
}

data::SnippetRow snippet(std::string name, std::string body)
{
    return data::SnippetRow{Guid::random(), Guid::empty, std::move(name), std::move(body), "", false, Guid::empty};
}

bool isAsk(const SearchHit& hit)
{
    return std::holds_alternative<SearchHit::Ask>(hit.kind);
}

std::vector<std::string> titles(const std::vector<SearchHit>& hits)
{
    std::vector<std::string> out;
    for (const auto& hit : hits)
        out.push_back(hit.title);
    return out;
}

} // namespace

TEST(SearchLogic, AskingReadsQuestionsByMarkLengthAndFirstWord)
{
    struct Case { const char* text; bool asking; };
    const Case cases[] = {
        {"disk full?", true},
        {"restart the web server now", true},   // five words
        {"restart  the   web server", false},    // four, however spaced
        {"How come", true},
        {"howdy", false},
        {"show_me", false},                     // the word runs through the underscore
        {"list", true},
        {"-how", false},                        // starts with no word at all
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SearchLogic::asking(c.text), c.asking);
    }
}

TEST(SearchLogic, BlankAndForcedQuestions)
{
    const std::vector<data::ClientRow> clients{sshClient("why-box", "root", "why.example")};
    EXPECT_TRUE(SearchLogic::results("   ", {}, clients, {}, true).empty());
    EXPECT_TRUE(SearchLogic::results("?", {}, clients, {}, true).empty());
    EXPECT_TRUE(SearchLogic::results(" ?  ", {}, clients, {}, true).empty());

    const auto forced = SearchLogic::results("? why is it slow ", {}, clients, {}, true);
    ASSERT_EQ(forced.size(), 1u);
    EXPECT_EQ(forced[0], (SearchHit{SearchHit::Ask{"why is it slow"}, "Ask the assistant", "why is it slow"}));
}

TEST(SearchLogic, OrdersTabsClientsSnippetsActionsAndPlacesTheAskHit)
{
    const data::Uuid tabId{1, 2, 3};
    const std::vector<SearchTab> tabs{{tabId, "prod shell"}, {data::Uuid{9}, "staging"}};
    std::vector<data::ClientRow> clients;
    for (int i = 0; i < 10; ++i)
        clients.push_back(sshClient("prod-" + std::to_string(i), "deploy", "10.0.0." + std::to_string(i)));
    const std::vector<data::SnippetRow> snippets{snippet("a", "tail -f prod.log"), snippet("b", "ls"),
                                                 snippet("c", "prod 1"), snippet("d", "prod 2"),
                                                 snippet("e", "prod 3"), snippet("f", "prod 4")};

    const auto hits = SearchLogic::results(" PROD ", tabs, clients, snippets, false);
    ASSERT_EQ(hits.size(), 1u + 7u + 4u + 1u);
    EXPECT_EQ(hits[0], (SearchHit{SearchHit::Tab{tabId}, "prod shell", "Open tab"}));
    EXPECT_EQ(hits[1], (SearchHit{SearchHit::Client{clients[0].id}, "prod-0", "Connect \u00B7 deploy@10.0.0.0"}));
    EXPECT_EQ(hits[7].title, "prod-6");
    EXPECT_EQ(hits[8], (SearchHit{SearchHit::Snippet{snippets[0].id}, "a", "Snippet \u00B7 tail -f prod.log"}));
    EXPECT_EQ(hits[11].title, "e");
    // One word, not a question word, with other hits: the ask hit goes last, without blanks.
    EXPECT_EQ(hits[12], (SearchHit{SearchHit::Ask{"PROD"}, "Ask the assistant", "PROD"}));

    // A question puts the ask hit first, before the matches.
    const auto question = SearchLogic::results("prod?", tabs, clients, snippets, false);
    EXPECT_TRUE(isAsk(question.front()));
    EXPECT_EQ(question.size(), 1u);   // "prod?" itself matches nothing
    const auto how = SearchLogic::results("how", tabs, {sshClient("howard", "", "h")}, {}, false);
    ASSERT_EQ(how.size(), 2u);
    EXPECT_TRUE(isAsk(how[0]));
    EXPECT_EQ(how[1].title, "howard");

    // Nothing matched: only the ask hit, whatever the words.
    const auto none = SearchLogic::results("zzz", tabs, clients, snippets, true);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_TRUE(isAsk(none[0]));
}

TEST(SearchLogic, ActionsClientsByAddressAndThePeopleAction)
{
    EXPECT_EQ(titles(SearchLogic::results("peo", {}, {}, {}, true)),
              (std::vector<std::string>{"People", "Ask the assistant"}));
    EXPECT_EQ(titles(SearchLogic::results("peo", {}, {}, {}, false)), (std::vector<std::string>{"Ask the assistant"}));
    EXPECT_EQ(titles(SearchLogic::results("new", {}, {}, {}, false)),
              (std::vector<std::string>{"New client", "New local tab", "Ask the assistant"}));

    // Found by its user name only: listed under its own name.
    const auto byAddress = SearchLogic::results("alice", {}, {sshClient("web", "alice", "web.example")}, {}, false);
    ASSERT_EQ(byAddress.size(), 2u);
    EXPECT_EQ(byAddress[0].title, "web");
    EXPECT_EQ(byAddress[0].detail, "Connect \u00B7 alice@web.example");
}
