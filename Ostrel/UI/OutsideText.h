#pragma once
// Text from others (members' names, hosts, servers' and programs' words) as a view shows it:
// never markup, and without the characters that would make it read as something else. Every
// label of the application (a tool tip's, those of Qt's own dialogs) is plain text unless its
// code asks for markup, which OutsideText.cpp sees to for the whole application; a build check
// (scripts/tests/plain-text-test) keeps the roads that would draw markup otherwise out.

#include "Ostrel/UI/ViewText.h"
#include "OstrelPlatform/Text.h"

#include <QLabel>
#include <QProgressDialog>
#include <QString>

#include <memory>
#include <string_view>

namespace ostrel::app::views {

// Text from others (a member's name, a host, a check's output) kept on its lines: each
// character that would make it read as another (platform::Text::isHidden: controls, direction
// marks, invisible and ignorable characters) but the line break becomes U+FFFD, so it shows
// where it was.
inline QString outsideText(std::string_view text)
{
    return q(platform::Text::shownName(text, platform::Text::Breaks::Keep));
}

// A name shown in a list or a question: one line (a line break or tab reads as a space, any
// other hidden character as U+FFFD) and at most `limit` characters, cut with an ellipsis.
inline QString shownName(std::string_view text, qsizetype limit = 64)
{
    QString out = q(platform::Text::shownName(text, platform::Text::Breaks::AsSpace));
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
