#pragma once
// The assistant's side panel of a terminal tab, and the views of one answer in it: the tool
// lines, the commands the model offered, the error or the parsed parts or the streaming text,
// the status line and the notes; a command box with where it runs, Copy and Insert; an action
// button. The views keep no state beyond focus and the command box's note: they observe the
// chat model and call it. Nothing here runs a command: Insert and "Put on prompt" type the
// one-line command without a line end. Main thread.

#include "Ostrel/Assistant/ChatModel.h"
#include "Ostrel/UI/Observations.h"

#include <QTextEdit>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace ostrel::app {

class AppState;
class SessionTab;
class StyledButton;

class ChatPanelView : public QWidget {
public:
    ChatPanelView(std::shared_ptr<SessionTab> tab, std::weak_ptr<AppState> app, QWidget* parent = nullptr);
    static constexpr int Width = 380;
    static constexpr const char* unavailable = "The assistant isn't available until you are signed in.";
};

class ChatPanelBody : public QWidget {
public:
    ChatPanelBody(std::shared_ptr<ChatModel> chat, std::shared_ptr<SessionTab> tab, std::weak_ptr<AppState> app,
                  QWidget* parent = nullptr);
    QPlainTextEdit* questionField() const { return m_field; }
    QWidget* list() const { return m_list; }
    QScrollArea* scroller() const { return m_scroll; }
    QToolButton* modelMenu() const { return m_models; }
    QCheckBox* shareBox() const { return m_share; }
    QCheckBox* toolsBox() const { return m_tools; }
    StyledButton* sendButton() const { return m_send; }
    // What Return in the field and the Ask button do; while an answer runs the button stops it.
    void send();
    void pressButton();
    void close();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void rebuildItems();
    QWidget* row(const ChatItem& item);
    void refreshControls();
    void refreshModels();
    void followEnd();

    std::shared_ptr<ChatModel> m_chat;
    std::shared_ptr<SessionTab> m_tab;
    std::weak_ptr<AppState> m_app;
    QToolButton* m_models = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_list = nullptr;
    QVBoxLayout* m_rows = nullptr;
    QCheckBox* m_share = nullptr;
    QCheckBox* m_tools = nullptr;
    QLabel* m_note = nullptr;
    QPlainTextEdit* m_field = nullptr;
    StyledButton* m_send = nullptr;
    size_t m_shownItems = 0;
    std::vector<data::Guid> m_rowIds;   // the items shown, in order
    bool m_scrollQueued = false;
    Observations m_observations;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

public:
    ~ChatPanelBody() override { *m_alive = false; }
};

// An answer's text, while it streams in and once it stands: read-only, as high as its wrapped
// text, and growing by appending what is new, so a long answer costs only its new pieces; a
// long text is appended a slice of time at a time over several turns of the main loop. A
// paragraph is laid out whole whenever it grows, so one that runs past MaxRun characters goes
// on in a new line at its next space (or, with none within RunSlack more, between two
// characters as seen; with none of those either, at MaxLine).
class LiveText : public QTextEdit {
public:
    static constexpr int MaxRun = 2000;
    static constexpr int RunSlack = 100;
    static constexpr int MaxLine = MaxRun + 2 * RunSlack;   // the longest such line, whatever it holds

    explicit LiveText(QWidget* parent = nullptr);
    void show(const std::string& text);
    QString text() const { return toPlainText(); }

    // Text is appended in pieces of this many bytes, for at most SliceMs a turn of the main loop.
    static constexpr size_t PieceBytes = 512;
    static constexpr int SliceMs = 4;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QString paced(const QString& piece);
    void appendSome();
    void appendLater();

    std::string m_target;   // all that is to be shown
    size_t m_shownBytes = 0;  // how much of it is shown so far
    bool m_sliceQueued = false;
    bool m_placed = false;  // a layout has given it its width
    int m_run = 0;          // characters since the last line end shown
    char32_t m_previous = 0;
};

// One answer: its tool lines, the commands the model offered, its body (the live text while it
// streams, then the parsed parts or the error), its status line and its notes, each a section of
// its own. A change touches only its section, and a list that grows only gains its new rows: an
// answer of many tool rounds costs each line once, not the whole answer again per line.
class AnswerView : public QWidget {
public:
    // Command and action boxes one answer shows; any after them stand as text.
    static constexpr size_t MaxBoxes = 20;

    AnswerView(std::shared_ptr<ChatAnswer> answer, std::shared_ptr<ChatModel> chat, QWidget* parent = nullptr);
    LiveText* liveText() const { return m_liveLabel; }

private:
    enum class Body { Empty, Live, Parts, Error };
    Body wantedBody() const;
    void showToolLines();
    void showProposals();
    void showMeta();
    void showNotes();
    void rebuildBody();
    void rebuildBodySoon();
    void buildSome();
    void liveChanged();

    std::shared_ptr<ChatAnswer> m_answer;
    std::shared_ptr<ChatModel> m_chat;
    QVBoxLayout* m_tools = nullptr;
    QVBoxLayout* m_proposals = nullptr;
    QVBoxLayout* m_body = nullptr;
    QVBoxLayout* m_notes = nullptr;
    QLabel* m_meta = nullptr;
    size_t m_toolLinesShown = 0;
    std::vector<std::shared_ptr<ChatProposal>> m_proposalsShown;
    Body m_bodyShown = Body::Empty;
    LiveText* m_liveLabel = nullptr;
    bool m_frameQueued = false;
    bool m_rebuildQueued = false;
    std::vector<std::function<void()>> m_steps;   // what is left to make of the body's last rebuild
    size_t m_nextStep = 0;
    uint64_t m_generation = 0;
    // The longest stretch of making widgets in one turn of the main loop, in milliseconds.
    static constexpr int SliceMs = 4;
    static constexpr size_t StepsPerTurn = 4;
    static constexpr int FrameMs = 16;
    int m_frameMs = FrameMs;
    Observations m_observations;
};

class CommandBox : public QWidget {
public:
    CommandBox(ai::AnswerBlock block, std::shared_ptr<ChatAnswer> answer, std::shared_ptr<ChatModel> chat,
               QWidget* parent = nullptr);
    bool isRemote() const { return m_block.target == std::string("remote"); }
    // The one line Copy and Insert use.
    std::string line() const;
    void copy();
    void insert();
    QString note() const;
    QString whereText() const;
    QString insertLabel() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    ai::AnswerBlock m_block;
    std::shared_ptr<ChatAnswer> m_answer;
    std::shared_ptr<ChatModel> m_chat;
    QLabel* m_where = nullptr;
    QLabel* m_command = nullptr;
    QLabel* m_note = nullptr;
    QWidget* m_insert = nullptr;
};

// A command the model offered, with "Put on prompt": only the person's click types it, onto the
// tab it was offered for, and the focus stays in the panel.
class ProposalBox : public QWidget {
public:
    ProposalBox(std::shared_ptr<ChatProposal> proposal, std::shared_ptr<ChatModel> chat, QWidget* parent = nullptr);
    void put();
    QString note() const;
    QAbstractButton* button() const { return m_button; }

private:
    std::shared_ptr<ChatProposal> m_proposal;
    std::shared_ptr<ChatModel> m_chat;
    QLabel* m_note = nullptr;
    QAbstractButton* m_button = nullptr;
};

class ActionButton : public QWidget {
public:
    ActionButton(ai::AssistantAction action, std::shared_ptr<ChatAnswer> answer, std::shared_ptr<ChatModel> chat,
                 QWidget* parent = nullptr);
    StyledButton* button() const { return m_button; }

private:
    StyledButton* m_button = nullptr;
};

} // namespace ostrel::app
