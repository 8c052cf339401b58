// A 60,000-character answer streamed in small pieces into the chat panel's answer view, offscreen:
// the main thread's busy time in total and its worst frame (one piece applied and the events it
// causes handled). The outside reference is the same stream appended to a QPlainTextEdit of the
// same size in the same run; the answer view sits in a scrolling list as in the panel. Pieces arrive a millisecond apart, as a fast model's would; only the
// time spent on the main thread is counted.

#include "Ostrel/Assistant/ChatModel.h"
#include "Ostrel/Assistant/ChatPanel.h"

#include "Summary.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t AnswerLength = 60000;
constexpr size_t Piece = 12;

struct Timing {
    double total = 0;   // seconds
    double worst = 0;
};

std::string answerText()
{
    static const char* const words[] = {"the ", "disk ", "is ", "full; ", "run ", "df -h ", "and ", "check ", "/var/log ",
                                        "first.\n"};
    std::string out;
    for (size_t i = 0; out.size() < AnswerLength; ++i)
        out += words[i % 10];
    out.resize(AnswerLength);
    return out;
}

template <class Apply> Timing stream(const std::string& text, Apply apply)
{
    Timing timing;
    for (size_t at = 0; at < text.size(); at += Piece) {
        const auto start = Clock::now();
        apply(text.substr(at, Piece));
        QCoreApplication::processEvents();
        const double spent = std::chrono::duration<double>(Clock::now() - start).count();
        timing.total += spent;
        timing.worst = std::max(timing.worst, spent);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The last frame the view still owes.
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto settled = Clock::now();
    QCoreApplication::processEvents();
    const double last = std::chrono::duration<double>(Clock::now() - settled).count();
    (void)start;
    timing.total += last;
    timing.worst = std::max(timing.worst, last);
    return timing;
}

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    const std::string text = answerText();

    // As in the chat panel: the answer in a scrolling list that follows its end.
    auto chat = app::ChatModel::make(nullptr, nullptr, nullptr);
    auto answer = std::make_shared<app::ChatAnswer>();
    QScrollArea list;
    list.setWidgetResizable(true);
    list.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list.setWidget(new app::AnswerView(answer, chat));
    list.resize(356, 700);
    list.show();
    std::string accumulated;
    const Timing ours = stream(text, [&](const std::string& piece) {
        accumulated += piece;
        answer->live.set(accumulated);
        list.verticalScrollBar()->setValue(list.verticalScrollBar()->maximum());
    });

    QPlainTextEdit reference;
    reference.resize(356, 700);
    reference.show();
    const Timing plain = stream(text, [&](const std::string& piece) {
        reference.moveCursor(QTextCursor::End);
        reference.insertPlainText(QString::fromStdString(piece));
    });

    std::printf("answer view:    total %.1f ms, worst frame %.2f ms\n", ours.total * 1000, ours.worst * 1000);
    std::printf("QPlainTextEdit: total %.1f ms, worst frame %.2f ms\n", plain.total * 1000, plain.worst * 1000);
    bench::summaryLine("chat answer stream, main-thread total", "QPlainTextEdit append", plain.total / ours.total);
    bench::summaryLine("chat answer stream, worst frame", "QPlainTextEdit append", plain.worst / ours.worst);
    std::printf("target: worst frame under 16 ms, total no more than the plain editor's: %s\n",
                ours.worst < 0.016 && ours.total <= plain.total ? "met" : "not met");
    return 0;
}
