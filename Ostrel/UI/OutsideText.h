#pragma once
// Text from others (members' names, hosts, servers' and programs' words) as a view shows it:
// never markup, and without the characters that would make it read as something else. Every
// label of the application (a tool tip's, those of Qt's own dialogs) is plain text unless its
// code asks for markup, which OutsideText.cpp sees to for the whole application; a build check
// (scripts/tests/plain-text-test) keeps the roads that would draw markup otherwise out.

#include "Ostrel/UI/ViewText.h"

#include <QLabel>
#include <QProgressDialog>
#include <QString>

#include <memory>
#include <string_view>

namespace ostrel::app::views {

// Characters that would make outside text read as something else: controls (C0, DEL, C1), the
// line and paragraph separators (a plain label breaks its line there) and the bidirectional
// marks, embeddings, overrides and isolates.
inline bool misleads(char16_t u)
{
    return u < 0x20 || (u >= 0x7F && u < 0xA0) || u == 0x061C || u == 0x200E || u == 0x200F || u == 0x2028
        || u == 0x2029 || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

// Text from others (a member's name, a host, a check's output) kept on its lines: each
// misleading character but the line break becomes U+FFFD, so it shows where it was.
inline QString outsideText(std::string_view text)
{
    QString out = q(text);
    for (auto& c : out)
        if (c.unicode() != '\n' && misleads(c.unicode()))
            c = QChar(0xFFFD);
    return out;
}

// A name shown in a list or a question: one line (a line break or tab reads as a space, any
// other misleading character as U+FFFD) and at most `limit` characters, cut with an ellipsis.
inline QString shownName(std::string_view text, qsizetype limit = 64)
{
    QString out = q(text);
    for (auto& c : out) {
        const char16_t u = c.unicode();
        if (u == '\n' || u == '\r' || u == '\t' || u == 0x2028 || u == 0x2029)
            c = QLatin1Char(' ');
        else if (misleads(u))
            c = QChar(0xFFFD);
    }
    if (out.size() > limit) {
        qsizetype cut = limit - 1;
        if (cut > 0 && out.at(cut - 1).isHighSurrogate())
            --cut;
        out = out.left(cut) + QChar(0x2026);
    }
    return out;
}

// Whether this application's labels are kept plain (OutsideText.cpp): true in every program
// that links the views, once its application object is made.
bool plainTextGuarded();

// A window's title from others' text: one line, and Qt's "[*]" mark of unsaved changes kept as
// typed instead of taken for the mark.
inline QString outsideTitle(std::string_view text)
{
    return shownName(text, 200).replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
}

// The progress window of work that runs while the person waits, its label plain text from the
// start: Qt's own lays out as markup when given its text.
std::unique_ptr<QProgressDialog> progressDialog(const QString& text, const QString& cancel, int minimum, int maximum);

// Shows a name on a plain label as shownName() gives it; when that is not the whole text, the
// whole text is the label's plain tool tip.
inline void showName(QLabel* label, std::string_view text, qsizetype limit = 64)
{
    label->setTextFormat(Qt::PlainText);
    const QString shown = shownName(text, limit);
    label->setText(shown);
    const QString whole = outsideText(text);
    label->setToolTip(shown == whole ? QString() : whole);
}

} // namespace ostrel::app::views
