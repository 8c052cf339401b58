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
#include "OstrelTerminal/PasteShape.h"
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
    // Asked before a paste that goes unbracketed and holds several lines or a control
    // character (each line would run, each control act); true pastes it. Unset: no question.
    std::function<bool(const KeyEncoder::PasteShape&)> confirmPaste;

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

    // The edit actions. Every paste goes through the same road: bracketed when the program
    // asked for it (emulator's pasteBracketed()), with ESC and the other controls but TAB and
    // line ends dropped; otherwise as typed, every control included, and a paste of several
    // lines or with controls only once confirmPaste agreed. Copy takes the text as it shows.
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
    // The colours and face a cell's picture is made in, with its width in pixels.
    struct Tint {
        uint32_t fg;
        uint32_t bg;
        uint8_t face;
        uint8_t width;
        bool operator==(const Tint&) const = default;
    };
    struct TintHash {
        size_t operator()(const Tint& t) const
        {
            return std::hash<uint64_t>{}((uint64_t(t.fg) << 32 | t.bg) ^ (uint64_t(t.face) << 8 | t.width) * 0x9E3779B97F4A7C15ull);
        }
    };
    // Where in m_cellPixels each printable ASCII character's picture in one tint starts, plus
    // one; 0: not made yet. Slot 0 is the blank cell.
    using TintCells = std::array<uint32_t, 95>;
    // The picture a frame writes straight into: the window's image, at a whole-pixel offset.
    struct Canvas {
        QImage* image;
        int dx;
        int dy;
    };

    void rebuild();
    GlyphBatch& batchFor(const Face& face, uint32_t fg);
    GlyphBatch& batchIn(std::vector<GlyphBatch>& batches, const Face& face, uint32_t fg);
    // Draws each batch's glyphs as one run and empties it.
    void drawBatches(QPainter& painter, std::vector<GlyphBatch>& batches);
    void fitToBounds();
    void startTimers();
    void prepareBackingStore();
    void repaintTick();
    bool isFocused() const;
    const Ink& ink(uint32_t value);
    const Face& faceFor(Attrs attrs) const;
    const Face& faceAt(int index) const;   // 0 regular, 1 bold, 2 italic, 3 both
    QRectF cursorRect() const;

    void draw(QPainter& painter, const QRegion& area);
    // Draws one row; with a canvas, the row's cells are laid from their cached pictures first
    // and only what those cannot show is drawn over them.
    // What the painter draws over the cells (glyph runs, lines, the selection) is left in lists
    // when `deferred`, for drawOverlays to draw with what later rows add.
    void drawRow(QPainter& painter, const Line& line, int64_t absRow, double y, const Canvas* canvas,
                 bool deferred);
    void drawOverlays(QPainter& painter);
    std::optional<Canvas> canvasOf(QPainter& painter) const;
    bool layCells(const Canvas& canvas, const Line& line, int64_t row);
    // Keeps the overhangs m_overhang marks only where the borders they cross can be laid.
    void settleOverhangs(const Line& line, size_t n);
    // Makes the pictures m_toMake lists, in `format`, and notes where each is.
    void makePictures(QImage::Format format);
    // Where a printable ASCII glyph's ink lies, from its cell's top left corner (inclusive;
    // right < left: no ink). Ink a pixel past a side is laid from pictures of the border it
    // crosses; other ink outside the cell is drawn over the neighbours.
    struct InkBox {
        int left = 0, top = 0, right = -1, bottom = -1;
    };
    void measureInk();
    void warmCellPictures();
    const InkBox& inkOf(int face, char32_t c) const;
    bool glyphFits(int face, char32_t c, int width) const;
    bool hasInk(int face, char32_t c) const;
    // Whether a glyph's picture, cut to its cell, can be laid: it reaches at most a pixel past
    // its cell's sides and none above or below.
    bool glyphLayable(int face, char32_t c, int width) const;
    // Whether some glyph of the row reaches into the row below.
    bool spillsDown(const Line& line) const;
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
    std::vector<char> m_drawnSpills;       // whether a row's ink reached into the row below when drawn
    std::vector<char> m_rowsChanged;       // the rows the next frame draws
    std::vector<GlyphBatch> m_batches;
    std::vector<double> m_glyphX;          // where a glyph of each column starts, on a whole pixel
    std::vector<Decoration> m_decorations;
    std::vector<QRectF> m_selectionFills;

    // Pictures of cells, each its tint's fg over bg, written into a frame with plain copies in
    // place of blending each glyph again. Bounded: emptied when full, at the start of a frame.
    // Opaque, they are the same pixels in either 32-bit format a window has.
    std::unordered_map<Tint, TintCells, TintHash> m_tints;
    std::vector<uint32_t> m_cellPixels;
    int m_picturesMade = 0;                                 // in this frame
    std::array<std::array<InkBox, 95>, 4> m_ink{};         // per face
    // A picture to make: one cell's, or the two columns either side of the border between a
    // cell and its right neighbour that an overhang crosses; and where its place is noted.
    struct CellToLay {
        uint32_t* entry;
        Tint tint;
        char32_t c;
        Tint right;
        char32_t rightC;
        bool pair;
    };
    struct PairKey {
        Tint left;
        char32_t leftC;
        Tint right;
        char32_t rightC;
        bool operator==(const PairKey&) const = default;
    };
    struct PairKeyHash {
        size_t operator()(const PairKey& k) const
        {
            return TintHash{}(k.left) ^ (TintHash{}(k.right) + (uint64_t(k.leftC) << 8 | k.rightC)) * 0xC2B2AE3D27D4EB4Full;
        }
    };
    std::unordered_map<PairKey, uint32_t, PairKeyHash> m_pairs;
    std::vector<uint32_t*> m_borders;                       // per column: its right border's picture, if laid
    std::vector<char> m_overhang;                           // per column: which sides it is laid past
    std::vector<CellToLay> m_rowCells;                      // per column of the row being laid
    std::vector<CellToLay> m_toMake;                        // pictures still to make, each once
    QImage m_strip;                                         // where they are made
    std::vector<GlyphBatch> m_makeBatches;
    std::vector<const uint32_t*> m_rowPictures;
    std::vector<bool> m_laid;                               // per column: its glyph is in its picture
};

} // namespace ostrel::terminal
