#pragma once
// The widget that shows one TerminalEmulator and takes the person's input for it. It never
// writes to a session or resizes one: typed and pasted text goes to `send`, a new grid size
// to `resized`, and the owner forwards both. It notices new output by comparing the
// emulator's version from a 60 Hz tick, so a flood of output costs at most one frame a tick,
// and repaints only the rows whose cells, selection, cursor or suggestion changed since they
// were drawn: the window's backing store keeps the others. Main thread only.
//
// Geometry is in device-independent pixels, with a margin of 4 on the left and top; column c
// of screen row r starts at (4 + c * cw, 4 + r * ch). Rows are absolute across scrollback and
// screen: row 0 is the oldest scrollback line, screen row y is scrollbackCount + y.

#include "OstrelTerminal/TerminalAppearance.h"
#include "OstrelTerminal/TerminalEmulator.h"
#include "OstrelTerminalView/CellColours.h"
#include "OstrelTerminalView/CellMetrics.h"

#include <QClipboard>
#include <QColor>
#include <QBrush>
#include <QFont>
#include <QGlyphRun>
#include <QPen>
#include <QRawFont>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class QMenu;
class QPainter;

namespace ostrel::terminal {

struct CellPoint {
    int64_t row = 0;   // absolute
    int64_t col = 0;
    auto operator<=>(const CellPoint&) const = default;
};

class TerminalView : public QWidget {
public:
    explicit TerminalView(QWidget* parent = nullptr);
    ~TerminalView() override;

    // Receives every piece of text the view wants written to the session.
    std::function<void(const std::string&)> send;
    // Told after the view resized the emulator's grid, with (columns, rows).
    std::function<void(int64_t, int64_t)> resized;
    // Sees each key press first; true means it took the press (a completion popup, say).
    std::function<bool(const QKeyEvent&)> keyFilter;
    // Told when the view gains (true) or loses (false) keyboard focus.
    std::function<void(bool)> focusChanged;

    const std::shared_ptr<TerminalEmulator>& emulator() const { return m_emu; }
    // Shows `emulator` and resizes it to the view; also clears selection and scroll position.
    void attach(std::shared_ptr<TerminalEmulator> emulator);

    const TerminalAppearance& appearanceSettings() const { return m_appearance; }
    // Stores the clamped value; fonts, metrics and colours are rebuilt only when it changed.
    void setAppearanceSettings(const TerminalAppearance& appearance);

    // The suggestion drawn after the cursor, cut at the right edge.
    const std::string& ghostText() const { return m_ghostText; }
    void setGhostText(std::string text);
    uint32_t ghostColor() const { return m_ghostColor; }
    void setGhostColor(uint32_t colour) { m_ghostColor = colour; }

    // The grid the current size and cell size give (at least 20 x 4); changes nothing.
    GridSize fit() const;
    QSizeF cellSize() const { return {m_metrics.cw, m_metrics.ch}; }
    const CellMetrics& metrics() const { return m_metrics; }
    // The bottom-left corner of the cursor cell, for a popup under the cursor.
    QPointF cursorAnchor() const;
    std::string cursorRowText() const;
    // The last `lines` rows of scrollback and screen, trimmed, blank lines dropped.
    std::string recentText(int64_t lines) const;
    bool isScrolledBack() const { return m_scrollOffset != 0; }
    int64_t scrollOffset() const { return m_scrollOffset; }
    // Ordered start and end, when both ends exist.
    std::optional<std::pair<CellPoint, CellPoint>> selection() const;
    const std::string& markedText() const { return m_marked; }

    // For the renderer benchmark.
    int64_t renderCount() const { return m_renderCount; }
    // How many rows the last frame drew (those that changed, or every row for a full one).
    int64_t rowsDrawnLast() const { return m_rowsDrawnLast; }
    double renderSecondsTotal() const { return m_renderSecondsTotal; }
    double renderSecondsMax() const { return m_renderSecondsMax; }
    void resetRenderStats();

    // The edit actions. Every paste goes through the same road: control characters are
    // dropped and the text is bracketed when the program asked for it.
    void copy();
    void paste();
    // The primary selection (middle click) or the clipboard.
    void pasteFrom(QClipboard::Mode mode);
    void selectAll();
    void clearScrollback();
    // A new context menu each time: Copy, Paste, a separator, Select All, Clear Scrollback.
    QMenu* makeContextMenu(QWidget* parent);

    // The first fixed-pitch font the comma-separated list names, else the system's
    // monospaced font; never a proportional one. Size in device-independent pixels.
    static QFont baseFont(const std::string& families, double size);

    QSize sizeHint() const override;
    // The input method's questions: the cursor cell, so its candidate window opens there.
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // One face with its glyphs for printable ASCII, looked up once.
    struct Face {
        QFont font;
        QRawFont raw;
        std::array<quint32, 95> asciiGlyphs{};   // codes 32 to 126
    };

    // The printable ASCII glyphs of one row in one face and ink, drawn as one run. The run
    // points at the lists, so a frame makes none.
    struct GlyphBatch {
        const Face* face;
        uint32_t fg;
        QVector<quint32> glyphs;
        QVector<QPointF> positions;
        QGlyphRun run;
    };
    // A colour with the brush and pen that paint it, made once: each fill or pen of a bare
    // colour would allocate.
    struct Ink {
        QBrush brush;
        QPen pen;
    };
    struct Decoration {
        QRectF rect;
        uint32_t fg;
    };

    void rebuild();
    void warmGlyphCache();
    GlyphBatch& batchFor(const Face& face, uint32_t fg);
    void fitToBounds();
    void startTimers();
    void repaintTick();
    bool isFocused() const;
    const Ink& ink(uint32_t value);
    const Face& faceFor(Attrs attrs) const;
    QRectF cursorRect() const;

    void draw(QPainter& painter, const QRegion& area);
    void drawRow(QPainter& painter, const Line& line, int64_t absRow, double y);
    // What screen row i shows now, as a number that changes whenever its picture would.
    uint64_t rowSignature(int64_t i) const;
    QRect rowRect(int64_t i) const;
    // Asks for a repaint of the rows whose signature differs from the one last drawn, after
    // moving the picture of rows that only scrolled.
    void updateChangedRows();
    // How many rows the drawn picture's rows moved up (negative: down) to show the current
    // ones, when moving them spares drawing enough rows to pay for it; else 0.
    int64_t scrolledBy() const;
    void moveDrawnRows(int64_t shift);

    // Input (TerminalViewInput.cpp).
    void typed(const std::string& text);
    void scrollBy(int64_t lines);
    CellPoint cellAt(QPointF point) const;
    void selectWord(CellPoint at);
    void press(QMouseEvent* event, int clicks);
    void clearSelection();

    std::shared_ptr<TerminalEmulator> m_emu;
    std::string m_ghostText;
    uint32_t m_ghostColor = 0xFF5C6475;
    Face m_regular, m_bold, m_italic, m_boldItalic;
    CellMetrics m_metrics;
    std::optional<AnsiMap> m_ansiMap;
    bool m_cursorOn = true;
    QTimer m_blink;
    QTimer m_repaint;
    int64_t m_seen = -1;
    int64_t m_scrollOffset = 0;
    double m_scrollRemainder = 0;
    std::optional<CellPoint> m_selA;
    std::optional<CellPoint> m_selB;
    std::string m_marked;
    std::unordered_map<uint32_t, Ink> m_inks;
    TerminalAppearance m_appearance;
    int64_t m_renderCount = 0;
    int64_t m_rowsDrawnLast = 0;
    double m_renderSecondsTotal = 0;
    double m_renderSecondsMax = 0;

    // Click counting for double and triple clicks.
    quint64 m_lastPressTime = 0;
    QPointF m_lastPressPoint;
    int m_clicks = 0;

    // Reused per frame: the drawn colours of one row, its glyph runs and its lines.
    std::vector<CellColourPair> m_rowColours;
    std::vector<uint64_t> m_drawnRows;     // the signature each screen row had when drawn, 0: unknown
    std::vector<uint64_t> m_rowSignatures; // each screen row's signature now
    std::vector<GlyphBatch> m_batches;
    std::vector<double> m_glyphX;          // where a glyph of each column starts, on a whole pixel
    std::vector<Decoration> m_decorations;
};

} // namespace ostrel::terminal
