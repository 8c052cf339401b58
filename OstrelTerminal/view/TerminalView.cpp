#include "OstrelTerminalView/TerminalView.h"

#include "OstrelPlatform/Text.h"

#include <QBackingStore>
#include <QPaintEngine>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace ostrel::terminal {

namespace {

constexpr size_t ColourCacheLimit = 4096;
// About 16,000 cell pictures of a usual size (8 x 17 pixels): 9 MB.
constexpr size_t CellPixelsLimit = size_t(1) << 21;
// How many cell pictures a frame makes at most: about half its cells. Making one costs about
// what drawing its glyph does; the bound keeps a screen whose colours change every frame from
// filling the cache again and again.
constexpr int PicturesPerFrame = 4096;
// A picture asked for in this row, made before the row is laid.
constexpr uint32_t PictureDue = ~uint32_t(0);
// Which side of its cell a glyph reaches past, by a pixel.
constexpr char OverLeft = 1;
constexpr char OverRight = 2;
// How many laid rows share their glyph runs.
constexpr int64_t OverlayRows = 4;

int faceIndex(Attrs attrs)
{
    return (attrs.contains(Attrs::bold) ? 1 : 0) | (attrs.contains(Attrs::italic) ? 2 : 0);
}

// One cell's picture row after row into the canvas, W pixels wide.
template <int W>
void copyCells(uint32_t* to, qsizetype stride, const uint32_t* const* pictures, size_t count, int height)
{
    for (int r = 0; r < height; ++r) {
        uint32_t* out = to + r * stride;
        for (size_t j = 0; j < count; ++j, out += W)
            std::memcpy(out, pictures[j] + r * W, W * sizeof(uint32_t));
    }
}

bool isRegionalIndicator(uint32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Fonts are sized in device-independent pixels, as every other length of the view is; Qt
// takes sizes in points of the screen's logical resolution.
double pointsFor(double pixels)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    return pixels * 72.0 / (dpi > 0 ? dpi : 96.0);
}

bool isFixedPitch(const QFont& font, const QString& wantedFamily)
{
    const QFontInfo info(font);
    return info.fixedPitch() && info.family().compare(wantedFamily, Qt::CaseInsensitive) == 0;
}

QString knownFamily(const QString& name)
{
    for (const QString& family : QFontDatabase::families()) {
        if (family.compare(name, Qt::CaseInsensitive) == 0)
            return family;
    }
    return {};
}

} // namespace

TerminalView::TerminalView(QWidget* parent)
    : QWidget(parent)
    , m_emu(std::make_shared<TerminalEmulator>(80, 24))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::IBeamCursor);
    m_repaint.setTimerType(Qt::PreciseTimer);
    m_repaint.setInterval(1000 / 60);
    connect(&m_repaint, &QTimer::timeout, this, [this] { repaintTick(); });
    m_blink.setInterval(530);
    connect(&m_blink, &QTimer::timeout, this, [this] {
        m_cursorOn = !m_cursorOn;
        updateChangedRows();
    });
    rebuild();
}

TerminalView::~TerminalView() = default;

QFont TerminalView::baseFont(const std::string& families, double size)
{
    const double points = pointsFor(size);
    size_t start = 0;
    while (start <= families.size()) {
        size_t comma = families.find(',', start);
        if (comma == std::string::npos)
            comma = families.size();
        const std::string name = platform::Text::trimWhitespace(std::string_view(families).substr(start, comma - start));
        start = comma + 1;
        if (name.empty())
            continue;
        const QString wanted = QString::fromStdString(platform::Text::repairUtf8(name));
        QFont byName(wanted);
        byName.setPointSizeF(points);
        if (isFixedPitch(byName, wanted))
            return byName;
        if (const QString family = knownFamily(wanted); !family.isEmpty() && QFontDatabase::isFixedPitch(family)) {
            QFont byFamily(family);
            byFamily.setWeight(QFont::Normal);
            byFamily.setStyle(QFont::StyleNormal);
            byFamily.setPointSizeF(points);
            if (QFontInfo(byFamily).fixedPitch())
                return byFamily;
        }
    }
    QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    system.setWeight(QFont::Normal);
    system.setPointSizeF(points);
    if (QFontInfo(system).fixedPitch())
        return system;
    // A platform theme without a fixed font: the desktop's monospace alias when it is one,
    // else the first fixed-pitch family installed.
    QFont alias(QStringLiteral("monospace"));
    alias.setStyleHint(QFont::TypeWriter);
    alias.setPointSizeF(points);
    if (QFontInfo(alias).fixedPitch())
        return alias;
    for (const QString& family : QFontDatabase::families()) {
        if (!QFontDatabase::isFixedPitch(family))
            continue;
        QFont installed(family);
        installed.setPointSizeF(points);
        if (QFontInfo(installed).fixedPitch())
            return installed;
    }
    return alias;
}

void TerminalView::setAppearanceSettings(const TerminalAppearance& appearance)
{
    TerminalAppearance next = appearance.clamped();
    if (next == m_appearance)
        return;
    m_appearance = std::move(next);
    rebuild();
}

void TerminalView::rebuild()
{
    const QFont base = baseFont(m_appearance.fontFamily, m_appearance.fontSize);
    auto face = [](QFont font, bool bold, bool italic) {
        if (bold)
            font.setBold(true);
        if (italic)
            font.setItalic(true);
        Face f;
        f.font = font;
        f.raw = QRawFont::fromFont(font);
        QString ascii;
        for (char16_t c = 32; c <= 126; ++c)
            ascii.append(QChar(c));
        const QList<quint32> glyphs = f.raw.glyphIndexesForString(ascii);
        for (qsizetype i = 0; i < glyphs.size() && i < qsizetype(f.asciiGlyphs.size()); ++i)
            f.asciiGlyphs[static_cast<size_t>(i)] = glyphs[i];
        return f;
    };
    const bool bold = m_appearance.bold;
    m_regular = face(base, bold, false);
    m_bold = face(base, true, false);
    m_italic = face(base, bold, true);
    m_boldItalic = face(base, true, true);
    m_batches.clear();
    m_makeBatches.clear();

    const QFontMetricsF fm(m_regular.font);
    m_metrics = CellMetrics::from(fm.horizontalAdvance(QLatin1Char('M')), fm.ascent(), fm.descent(), fm.leading(),
                                  m_appearance.lineHeight);
    m_ansiMap = makeAnsiMap(m_appearance);
    m_tints.clear();
    m_pairs.clear();
    m_cellPixels.clear();
    measureInk();
    warmCellPictures();

    m_cursorOn = true;
    startTimers();
    fitToBounds();
    updateGeometry();
    update();
}

// Each face's printable ASCII is drawn once here, apart with room all round, to find where
// each glyph's ink lies. That also fills Qt's cache of rasterised glyphs, which each face's font
// engine owns and every painter shares, so the first frame takes its glyphs from the cache as
// later frames do.
void TerminalView::measureInk()
{
    const int height = static_cast<int>(m_metrics.ch);
    const int width = static_cast<int>(std::ceil(m_metrics.cw));
    const int pad = height;
    const int slot = width + 2 * pad;
    constexpr int count = 95;
    QImage probe(slot * count, height + 2 * pad, QImage::Format_ARGB32_Premultiplied);
    QList<QPointF> positions;
    for (int i = 0; i < count; ++i)
        positions.append(QPointF(i * slot + pad, pad + m_metrics.lineExtra + m_metrics.ascent));
    for (int face = 0; face < 4; ++face) {
        probe.fill(Qt::transparent);
        {
            QGlyphRun run;
            run.setRawFont(faceAt(face).raw);
            run.setGlyphIndexes(QList<quint32>(faceAt(face).asciiGlyphs.begin(), faceAt(face).asciiGlyphs.end()));
            run.setPositions(positions);
            QPainter painter(&probe);
            painter.setPen(Qt::white);
            painter.drawGlyphRun(QPointF(0, 0), run);
        }
        for (int i = 0; i < count; ++i) {
            InkBox box{0, 0, -1, -1};
            bool any = false;
            for (int y = 0; y < probe.height(); ++y) {
                const auto* line = reinterpret_cast<const QRgb*>(probe.constScanLine(y)) + i * slot;
                for (int x = 0; x < slot; ++x) {
                    if (qAlpha(line[x]) == 0)
                        continue;
                    box = any ? InkBox{std::min(box.left, x - pad), std::min(box.top, y - pad),
                                       std::max(box.right, x - pad), std::max(box.bottom, y - pad)}
                              : InkBox{x - pad, y - pad, x - pad, y - pad};
                    any = true;
                }
            }
            m_ink[static_cast<size_t>(face)][static_cast<size_t>(i)] = box;
        }
    }
}

// The pictures most screens need, made before the first frame: every printable ASCII glyph
// in each face, in the default colours and the sixteen colours of the palette on the default
// background.
void TerminalView::warmCellPictures()
{
    const AnsiMap* ansiMap = m_ansiMap ? &*m_ansiMap : nullptr;
    std::vector<int> widths{static_cast<int>(std::floor(m_metrics.cw))};
    if (std::ceil(m_metrics.cw) != std::floor(m_metrics.cw))
        widths.push_back(static_cast<int>(std::ceil(m_metrics.cw)));
    std::vector<uint32_t> foregrounds{0};
    for (size_t i = 0; i < 16; ++i)
        foregrounds.push_back(TerminalEmulator::palette()[i]);
    m_toMake.clear();
    for (const int width : widths) {
        for (const uint32_t fg : foregrounds) {
            for (const Attrs attrs : {Attrs{}, Attrs::bold, Attrs::italic, Attrs::bold | Attrs::italic}) {
                const CellColourPair colours = cellColours(Cell{'A', fg, 0, attrs}, m_appearance, ansiMap);
                const Tint tint{colours.fg, colours.bg, static_cast<uint8_t>(faceIndex(attrs)),
                                static_cast<uint8_t>(width)};
                TintCells& cells = m_tints[tint];
                for (char32_t c = 32; c <= 126; ++c) {
                    const size_t slot = c - 32;
                    if (cells[slot] || (c > 32 && !glyphLayable(tint.face, c, width)))
                        continue;
                    cells[slot] = PictureDue;
                    m_toMake.push_back({&cells[slot], tint, c, {}, 0, false});
                }
            }
        }
    }
    makePictures(QImage::Format_ARGB32_Premultiplied);
}

void TerminalView::attach(std::shared_ptr<TerminalEmulator> emulator)
{
    if (!emulator)
        return;
    m_emu = std::move(emulator);
    m_seen = -1;
    m_scrollOffset = 0;
    clearSelection();
    fitToBounds();
    update();
}

void TerminalView::setGhostText(std::string text)
{
    if (text == m_ghostText)
        return;
    m_ghostText = std::move(text);
    updateChangedRows();
}

GridSize TerminalView::fit() const
{
    return fitGrid(width(), height(), m_metrics);
}

void TerminalView::fitToBounds()
{
    if (width() <= 0 || height() <= 0)
        return;
    const GridSize grid = fit();
    if (grid.cols == m_emu->cols() && grid.rows == m_emu->rows())
        return;
    m_emu->resize(grid.cols, grid.rows);
    m_scrollOffset = std::min(m_scrollOffset, m_emu->scrollbackCount());
    if (resized)
        resized(grid.cols, grid.rows);
}

QSize TerminalView::sizeHint() const
{
    return {static_cast<int>(std::ceil(2 * GridPad + 80 * m_metrics.cw)),
            static_cast<int>(std::ceil(2 * GridPad + 24 * m_metrics.ch))};
}

void TerminalView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    fitToBounds();
    update();
}

void TerminalView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    prepareBackingStore();
    startTimers();
}

// A window's backing store is made at its first frame, and the system hands its memory over
// page by page as that frame first writes to it: for a large window more than a thousand
// faults, several milliseconds inside the frame. When the window first shows, the store is
// given its size now (the size the first frame would give it, so that frame keeps it) and its
// pages are taken in one call, while the window system maps the window.
void TerminalView::prepareBackingStore()
{
    QWidget* top = window();
    QBackingStore* store = backingStore();
    if (!store || !top->windowHandle() || !store->size().isEmpty() || top->size().isEmpty())
        return;
    store->resize(top->size());
    QPaintDevice* device = store->paintDevice();
    if (!device || device->devType() != QInternal::Image)
        return;
    const auto* image = static_cast<const QImage*>(device);
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(image->constBits()) & ~(page - 1);
    const auto end = reinterpret_cast<uintptr_t>(image->constBits()) + static_cast<uintptr_t>(image->sizeInBytes());
    // Without the call (an older system) the first frame takes the faults as before.
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

void TerminalView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_repaint.stop();
    m_blink.stop();
}

void TerminalView::startTimers()
{
    m_repaint.stop();
    m_blink.stop();
    if (!isVisible())
        return;
    m_repaint.start();
    if (m_appearance.cursorBlink)
        m_blink.start();
}

void TerminalView::repaintTick()
{
    if (m_seen != m_emu->version())
        updateChangedRows();
}

// Rows are whole pixels high (the cell height is rounded up), so neighbours never share one.
QRect TerminalView::rowRect(int64_t i) const
{
    const double top = GridPad + static_cast<double>(i) * m_metrics.ch;
    return QRect(0, static_cast<int>(std::floor(top)), width(),
                 static_cast<int>(std::ceil(top + m_metrics.ch) - std::floor(top)));
}

uint64_t TerminalView::rowSignature(int64_t i) const
{
    // FNV-1a over what the row's picture is made of.
    uint64_t hash = 1469598103934665603ull;
    const auto mix = [&hash](uint64_t value) {
        hash ^= value;
        hash *= 1099511628211ull;
    };
    const TerminalEmulator& emu = *m_emu;
    const int64_t absRow = emu.scrollbackCount() - m_scrollOffset + i;
    const Line& line = emu.line(absRow);
    const size_t n = std::min(line.size(), static_cast<size_t>(std::max<int64_t>(0, emu.cols())));
    mix(n);
    for (size_t j = 0; j < n; ++j) {
        const Cell& cell = line[j];
        mix(uint64_t(cell.ch) << 32 | cell.fg);
        mix(uint64_t(cell.bg) << 32 | uint64_t(cell.attr.rawValue) << 24 | cell.marks.value());
        if (!cell.marks.isNone())
            for (char32_t mark : emu.marks(cell))
                mix(mark);
    }
    if (const auto sel = selection(); sel && absRow >= sel->first.row && absRow <= sel->second.row)
        mix(uint64_t(absRow == sel->first.row ? sel->first.col : 0) << 32
            | uint64_t(absRow == sel->second.row ? sel->second.col : emu.cols() - 1));
    if (m_scrollOffset == 0 && i == emu.cursorY()) {
        mix(uint64_t(emu.cursorX()) << 8 | uint64_t(emu.cursorVisible()) << 2 | uint64_t(m_cursorOn) << 1
            | uint64_t(isFocused()));
        mix(std::hash<std::string>{}(m_ghostText));
        mix(std::hash<std::string>{}(m_marked));
    }
    return hash;
}

void TerminalView::updateChangedRows()
{
    const int64_t rows = m_emu->rows();
    if (static_cast<int64_t>(m_drawnRows.size()) != rows || m_drawnSpills.size() != m_drawnRows.size()) {
        update();
        return;
    }
    m_rowSignatures.resize(static_cast<size_t>(rows));
    for (int64_t i = 0; i < rows; ++i)
        m_rowSignatures[static_cast<size_t>(i)] = rowSignature(i);
    if (const int64_t shift = scrolledBy(); shift != 0)
        moveDrawnRows(shift);
    // A repainted row is filled first, which wipes the ink the row above reaches into it with;
    // so that row is drawn again too, and the row below when ink of this one reached or reaches
    // into it.
    m_rowsChanged.assign(static_cast<size_t>(rows), false);
    for (int64_t i = rows - 1; i >= 0; --i) {
        const auto at = static_cast<size_t>(i);
        if (!m_rowsChanged[at] && m_rowSignatures[at] == m_drawnRows[at])
            continue;
        m_rowsChanged[at] = true;
        const int64_t first = m_emu->scrollbackCount() - m_scrollOffset;
        if (i + 1 < rows && (m_drawnSpills[at] || spillsDown(m_emu->line(first + i))))
            m_rowsChanged[at + 1] = true;
        if (i > 0 && spillsDown(m_emu->line(first + i - 1)))
            m_rowsChanged[at - 1] = true;
    }
    QRegion changed;
    for (int64_t i = 0; i < rows; ++i) {
        if (m_rowsChanged[static_cast<size_t>(i)])
            changed += rowRect(i);
    }
    if (!changed.isEmpty())
        update(changed);
    else
        m_seen = m_emu->version();
}

int64_t TerminalView::scrolledBy() const
{
    const auto rows = static_cast<int64_t>(m_drawnRows.size());
    const auto matches = [&](int64_t shift) {
        int64_t count = 0;
        for (int64_t i = std::max<int64_t>(0, -shift); i < rows && i + shift < rows; ++i) {
            const uint64_t drawn = m_drawnRows[static_cast<size_t>(i + shift)];
            count += drawn != 0 && drawn == m_rowSignatures[static_cast<size_t>(i)];
        }
        return count;
    };
    const int64_t inPlace = matches(0);
    int64_t best = 0;
    int64_t bestMatches = inPlace;
    for (int64_t shift = 1 - rows; shift < rows; ++shift) {
        if (shift == 0)
            continue;
        if (const int64_t found = matches(shift); found > bestMatches) {
            best = shift;
            bestMatches = found;
        }
    }
    // Moving the pixels costs about a fifth of drawing a row of text for each row moved, so a
    // shift must spare enough rows to pay for itself.
    const int64_t moved = rows - std::abs(best);
    return (bestMatches - inPlace) * 4 >= moved ? best : 0;
}

void TerminalView::moveDrawnRows(int64_t shift)
{
    const auto rows = static_cast<int64_t>(m_drawnRows.size());
    const int ch = static_cast<int>(m_metrics.ch);
    // The window system moves the picture of the rows that stay and asks for the uncovered
    // ones; where it cannot (another widget over the view) it asks for the whole area instead.
    scroll(0, static_cast<int>(-shift) * ch, QRect(0, static_cast<int>(GridPad), width(), static_cast<int>(rows) * ch));
    if (shift > 0) {
        std::move(m_drawnRows.begin() + shift, m_drawnRows.end(), m_drawnRows.begin());
        std::fill(m_drawnRows.end() - shift, m_drawnRows.end(), 0);
        std::move(m_drawnSpills.begin() + shift, m_drawnSpills.end(), m_drawnSpills.begin());
        std::fill(m_drawnSpills.end() - shift, m_drawnSpills.end(), false);
    } else {
        std::move_backward(m_drawnRows.begin(), m_drawnRows.end() + shift, m_drawnRows.end());
        std::fill(m_drawnRows.begin(), m_drawnRows.begin() - shift, 0);
        std::move_backward(m_drawnSpills.begin(), m_drawnSpills.end() + shift, m_drawnSpills.end());
        std::fill(m_drawnSpills.begin(), m_drawnSpills.begin() - shift, false);
    }
}

bool TerminalView::isFocused() const
{
    return hasFocus() && window()->isActiveWindow();
}

QPointF TerminalView::cursorAnchor() const
{
    return {m_metrics.cw * static_cast<double>(m_emu->cursorX()) + GridPad,
            m_metrics.ch * static_cast<double>(m_emu->cursorY() + 1) + GridPad};
}

QRectF TerminalView::cursorRect() const
{
    return {GridPad + static_cast<double>(m_emu->cursorX()) * m_metrics.cw,
            GridPad + static_cast<double>(m_emu->cursorY()) * m_metrics.ch, m_metrics.cw, m_metrics.ch};
}

std::string TerminalView::cursorRowText() const
{
    const int64_t row = m_emu->scrollbackCount() + m_emu->cursorY();
    return m_emu->textBetween(row, 0, row, m_emu->cols() - 1);
}

std::string TerminalView::recentText(int64_t lines) const
{
    return m_emu->recentText(lines);
}

std::optional<std::pair<CellPoint, CellPoint>> TerminalView::selection() const
{
    if (!m_selA || !m_selB)
        return std::nullopt;
    return std::minmax(*m_selA, *m_selB);
}

void TerminalView::resetRenderStats()
{
    m_renderCount = 0;
    m_renderSecondsTotal = 0;
    m_renderSecondsMax = 0;
}

const TerminalView::Ink& TerminalView::ink(uint32_t value)
{
    if (auto it = m_inks.find(value); it != m_inks.end())
        return it->second;
    if (m_inks.size() > ColourCacheLimit)
        m_inks.clear();
    const QColor colour = QColor::fromRgba(value);
    return m_inks.emplace(value, Ink{QBrush(colour), QPen(colour)}).first->second;
}

TerminalView::GlyphBatch& TerminalView::batchFor(const Face& face, uint32_t fg)
{
    return batchIn(m_batches, face, fg);
}

TerminalView::GlyphBatch& TerminalView::batchIn(std::vector<GlyphBatch>& batches, const Face& face, uint32_t fg)
{
    for (GlyphBatch& batch : batches)
        if (batch.face == &face && batch.fg == fg)
            return batch;
    // A row with many inks would make the list long; rows seldom have more than a few.
    if (batches.size() >= 64)
        batches.erase(std::remove_if(batches.begin(), batches.end(), [](const GlyphBatch& b) { return b.glyphs.isEmpty(); }),
                      batches.end());
    batches.push_back(GlyphBatch{&face, fg, {}, {}, {}});
    batches.back().run.setRawFont(face.raw);
    return batches.back();
}

void TerminalView::drawBatches(QPainter& painter, std::vector<GlyphBatch>& batches)
{
    for (GlyphBatch& batch : batches) {
        if (batch.glyphs.isEmpty())
            continue;
        batch.run.setRawData(batch.glyphs.constData(), batch.positions.constData(),
                             static_cast<int>(batch.glyphs.size()));
        painter.setPen(ink(batch.fg).pen);
        painter.drawGlyphRun(QPointF(0, 0), batch.run);
        batch.glyphs.clear();
        batch.positions.clear();
    }
}

const TerminalView::Face& TerminalView::faceAt(int index) const
{
    const std::array<const Face*, 4> faces{&m_regular, &m_bold, &m_italic, &m_boldItalic};
    return *faces[static_cast<size_t>(index)];
}

const TerminalView::Face& TerminalView::faceFor(Attrs attrs) const
{
    return faceAt(faceIndex(attrs));
}

void TerminalView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    draw(painter, event->region());
}

void TerminalView::draw(QPainter& painter, const QRegion& area)
{
    const auto started = std::chrono::steady_clock::now();
    // A picture taken with render() or grab() is no frame of the window: what the window
    // shows, and so what later ticks compare with, stays as it was.
    QBackingStore* store = backingStore();
    const bool toWindow = store && painter.paintEngine() && painter.paintEngine()->paintDevice() == store->paintDevice();
    // Only a frame of the whole view shows every change; after one of a part (under a widget
    // that appeared over it, say) the next tick compares the rows and draws the rest.
    if (toWindow && QRegion(rect()).subtracted(area).isEmpty())
        m_seen = m_emu->version();
    const TerminalEmulator& emu = *m_emu;
    const double cw = m_metrics.cw;
    const double ch = m_metrics.ch;
    const int64_t first = emu.scrollbackCount() - m_scrollOffset;
    if (toWindow)
        m_drawnRows.resize(static_cast<size_t>(emu.rows()));
    // Glyphs sit on whole pixels: blending one at a fractional position costs several times
    // as much, and the cell grid rounds the same way everywhere. Column j spans the pixels
    // from m_glyphX[j] to m_glyphX[j + 1], as a filled rectangle over it would.
    m_glyphX.resize(static_cast<size_t>(std::max<int64_t>(emu.cols(), 0)) + 1);
    for (size_t j = 0; j < m_glyphX.size(); ++j)
        m_glyphX[j] = std::round(GridPad + static_cast<double>(j) * cw);

    // Rows wholly inside the area of a frame of the window are laid from cell pictures, and
    // fill themselves; the rest of the area is filled here. Rows outside it keep their picture.
    const std::optional<Canvas> canvas = toWindow ? canvasOf(painter) : std::nullopt;
    m_picturesMade = 0;
    if (canvas && m_cellPixels.size() > CellPixelsLimit) {
        m_tints.clear();
        m_pairs.clear();
        m_cellPixels.clear();
    }
    const auto inside = [&area](const QRect& band) {
        return area.rectCount() == 1 ? area.boundingRect().contains(band) : QRegion(band).subtracted(area).isEmpty();
    };
    QRegion fill = area;
    if (canvas) {
        for (int64_t i = 0; i < emu.rows(); ++i)
            if (const QRect band = rowRect(i); inside(band))
                fill -= band;
    }
    for (const QRect& part : fill)
        painter.fillRect(part, ink(m_appearance.background).brush);

    m_rowsDrawnLast = 0;
    if (toWindow)
        m_drawnSpills.resize(static_cast<size_t>(emu.rows()));
    bool filledFromAbove = false;   // this row was filled before the row above drew into it
    for (int64_t i = 0; i < emu.rows(); ++i) {
        const double y = GridPad + static_cast<double>(i) * ch;
        if (y > height())
            break;
        const QRect band = rowRect(i);
        if (!area.intersects(band)) {
            filledFromAbove = false;
            continue;
        }
        const bool whole = inside(band);
        const Line& line = emu.line(first + i);
        // Ink reaching into the row below lands on that row's background before the row is
        // drawn over it, as when the painter draws every row: so that row is filled now and
        // drawn with the painter.
        const bool spills = toWindow && spillsDown(line);
        const bool fillNext = canvas && spills && i + 1 < emu.rows() && inside(rowRect(i + 1));
        if (fillNext)
            painter.fillRect(rowRect(i + 1), ink(m_appearance.background).brush);
        // What the painter draws over laid rows waits for the end of the frame, to be drawn in
        // one glyph run for each face and ink; it stays inside its row, unless it spills down.
        // A few rows at a time, while their pixels are still in the processor's cache.
        if (canvas && whole && !filledFromAbove && layCells(*canvas, line, i)) {
            if (spills)
                drawOverlays(painter);
            drawRow(painter, line, first + i, y, &*canvas, !spills && (i + 1) % OverlayRows != 0);
        } else {
            drawOverlays(painter);
            if (canvas && whole && !filledFromAbove)
                painter.fillRect(band, ink(m_appearance.background).brush);
            drawRow(painter, line, first + i, y, nullptr, false);
        }
        filledFromAbove = fillNext;
        ++m_rowsDrawnLast;
        // A row drawn only in part is left for the next tick to draw whole.
        if (toWindow) {
            m_drawnRows[static_cast<size_t>(i)] = whole ? rowSignature(i) : 0;
            m_drawnSpills[static_cast<size_t>(i)] = spills;
        }
    }

    drawOverlays(painter);

    const bool cursorShown = emu.cursorVisible() && m_scrollOffset == 0
        && (m_cursorOn || !isFocused() || !m_appearance.cursorBlink);
    if (cursorShown) {
        const QRectF r = cursorRect();
        const uint32_t cursor = m_appearance.cursorColor;
        switch (m_appearance.cursor) {
        case CursorStyle::Block:
            if (isFocused()) {
                // Translucent, so the character beneath shows through without a redraw.
                painter.fillRect(r, ink((cursor & 0x00FFFFFFu) | 0xAA000000u).brush);
            } else {
                painter.setPen(ink(cursor).pen);
                painter.setBrush(Qt::NoBrush);
                painter.drawRect(r.adjusted(0.5, 0.5, -0.5, -0.5));
            }
            break;
        case CursorStyle::Underline:
            painter.fillRect(QRectF(r.left(), r.bottom() - 3, cw, 3), ink(cursor).brush);
            break;
        case CursorStyle::Bar:
            painter.fillRect(QRectF(r.left(), r.top(), 2, ch), ink(cursor).brush);
            break;
        }
        if (!m_marked.empty()) {
            QFont composing = m_regular.font;
            composing.setUnderline(true);
            painter.setFont(composing);
            painter.setPen(ink(m_appearance.foreground).pen);
            painter.drawText(QPointF(r.left(), r.top() + m_metrics.lineExtra + m_metrics.ascent),
                             QString::fromStdString(platform::Text::repairUtf8(m_marked)));
        }
    }

    if (!m_ghostText.empty() && m_scrollOffset == 0) {
        const int64_t room = std::max<int64_t>(0, emu.cols() - emu.cursorX());
        const std::string shown = platform::Text::prefixGraphemes(m_ghostText, static_cast<size_t>(room));
        if (!shown.empty()) {
            painter.setFont(m_regular.font);
            painter.setPen(ink(m_ghostColor).pen);
            painter.drawText(QPointF(GridPad + static_cast<double>(emu.cursorX()) * cw,
                                     GridPad + static_cast<double>(emu.cursorY()) * ch + m_metrics.lineExtra
                                         + m_metrics.ascent),
                             QString::fromStdString(platform::Text::repairUtf8(shown)));
        }
    }

    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    m_renderSecondsTotal += elapsed;
    m_renderSecondsMax = std::max(m_renderSecondsMax, elapsed);
    ++m_renderCount;
}

void TerminalView::drawRow(QPainter& painter, const Line& line, int64_t absRow, double y, const Canvas* canvas,
                           bool deferred)
{
    const TerminalEmulator& emu = *m_emu;
    const double cw = m_metrics.cw;
    const double ch = m_metrics.ch;
    const size_t n = std::min(line.size(), static_cast<size_t>(std::max<int64_t>(0, emu.cols())));
    const AnsiMap* ansiMap = m_ansiMap ? &*m_ansiMap : nullptr;
    if (!canvas) {   // laid cells have theirs already
        m_rowColours.resize(n);
        for (size_t j = 0; j < n; ++j)
            m_rowColours[j] = cellColours(line[j], m_appearance, ansiMap);
    }

    // Backgrounds: one rectangle per run of equal colour, none where it is the view's own.
    // Laid cells have theirs.
    for (size_t start = 0; !canvas && start < n;) {
        const uint32_t bg = m_rowColours[start].bg;
        size_t end = start + 1;
        while (end < n && m_rowColours[end].bg == bg)
            ++end;
        if (bg != m_appearance.background)
            painter.fillRect(QRectF(GridPad + static_cast<double>(start) * cw, y,
                                    static_cast<double>(end - start) * cw, ch),
                             ink(bg).brush);
        start = end;
    }

    const double baseline = std::round(y + m_metrics.lineExtra + m_metrics.ascent);
    for (size_t j = 0; j < n;) {
        const Cell& cell = line[j];
        const bool underline = cell.attr.contains(Attrs::underline);
        const bool strike = cell.attr.contains(Attrs::strike);
        const bool marked = !cell.marks.isNone();
        if (cell.ch <= 32 && !marked && !underline && !strike) {
            ++j;
            continue;
        }
        const uint32_t fg = m_rowColours[j].fg;
        const Face& face = faceFor(cell.attr);
        const bool concealed = cell.attr.contains(Attrs::conceal);
        size_t covered = 1;
        if (cell.ch >= 33 && cell.ch <= 126 && !marked) {
            // Printable ASCII: a run of equal attributes and ink, straight from the glyph table.
            size_t end = j + 1;
            while (end < n && line[end].ch >= 32 && line[end].ch <= 126 && line[end].marks.isNone()
                   && line[end].attr == cell.attr && m_rowColours[end].fg == fg)
                ++end;
            covered = end - j;
            // The glyphs that fit their cell are in its picture when laid; the others are drawn
            // over. A glyph without ink (a space) draws nothing either way.
            const int faceNumber = faceIndex(cell.attr);
            for (size_t k = 0; k < covered && !concealed; ++k) {
                if ((canvas && m_laid[j + k]) || !hasInk(faceNumber, line[j + k].ch))
                    continue;
                GlyphBatch& batch = batchFor(face, fg);
                batch.glyphs.append(face.asciiGlyphs[line[j + k].ch - 32]);
                batch.positions.append(QPointF(m_glyphX[j + k], baseline));
            }
        } else {
            if (TerminalEmulator::width(cell.ch) == 2)
                covered = 2;
            const bool drawable = cell.ch >= 32 && cell.ch <= 0x10FFFF && !(cell.ch >= 0xD800 && cell.ch <= 0xDFFF)
                && (cell.ch > 32 || marked);
            if (!concealed && drawable) {
                // The character with its marks, shaped together; a flag's two letters as one.
                std::u32string text(1, static_cast<char32_t>(cell.ch));
                text += emu.marks(cell);
                if (isRegionalIndicator(cell.ch) && j + 1 < n && isRegionalIndicator(line[j + 1].ch)
                    && line[j + 1].attr == cell.attr && m_rowColours[j + 1].fg == fg) {
                    text += static_cast<char32_t>(line[j + 1].ch);
                    text += emu.marks(line[j + 1]);
                    covered = 2;
                }
                painter.setFont(face.font);
                painter.setPen(ink(fg).pen);
                painter.drawText(QPointF(m_glyphX[j], baseline),
                                 QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size())));
            }
        }
        const double x = GridPad + static_cast<double>(j) * cw;
        const double w = static_cast<double>(covered) * cw;
        if (underline)
            m_decorations.push_back({QRectF(x, y + ch - 3, w, 1), fg});
        if (strike)
            m_decorations.push_back({QRectF(x, y + ch / 2, w, 1), fg});
        j += covered;
    }

    // Selection, over the text, which shows through the colour's alpha.
    if (const auto sel = selection(); sel && absRow >= sel->first.row && absRow <= sel->second.row) {
        const int64_t from = absRow == sel->first.row ? sel->first.col : 0;
        const int64_t to = absRow == sel->second.row ? sel->second.col : emu.cols() - 1;
        if (to >= from)
            m_selectionFills.push_back(
                QRectF(GridPad + static_cast<double>(from) * cw, y, static_cast<double>(to - from + 1) * cw, ch));
    }
    if (!deferred)
        drawOverlays(painter);
}

void TerminalView::drawOverlays(QPainter& painter)
{
    // One glyph run for each face and ink: a run costs far more to start than a glyph does to
    // draw. Lines go over the glyphs, as drawn cell by cell they would, and the selection over both.
    drawBatches(painter, m_batches);
    for (const auto& [rect, fg] : m_decorations)
        painter.fillRect(rect, ink(fg).brush);
    m_decorations.clear();
    for (const QRectF& rect : m_selectionFills)
        painter.fillRect(rect, ink(m_appearance.selectionColor).brush);
    m_selectionFills.clear();
}

std::optional<TerminalView::Canvas> TerminalView::canvasOf(QPainter& painter) const
{
    QPaintDevice* device = painter.paintEngine() ? painter.paintEngine()->paintDevice() : nullptr;
    if (!device || device->devType() != QInternal::Image)
        return std::nullopt;
    auto* image = static_cast<QImage*>(device);
    const QImage::Format format = image->format();
    if ((format != QImage::Format_RGB32 && format != QImage::Format_ARGB32_Premultiplied)
        || image->devicePixelRatio() != 1.0)
        return std::nullopt;
    // Copies land only where the painter would draw unscaled and unblended.
    const QTransform t = painter.deviceTransform();
    if (t.type() > QTransform::TxTranslate || t.dx() != std::trunc(t.dx()) || t.dy() != std::trunc(t.dy())
        || painter.compositionMode() != QPainter::CompositionMode_SourceOver || painter.opacity() != 1.0)
        return std::nullopt;
    return Canvas{image, static_cast<int>(t.dx()), static_cast<int>(t.dy())};
}

bool TerminalView::layCells(const Canvas& canvas, const Line& line, int64_t row)
{
    const size_t n = std::min(line.size(), static_cast<size_t>(std::max<int64_t>(0, m_emu->cols())));
    const uint32_t background = m_appearance.background;
    const QRect band = rowRect(row).translated(canvas.dx, canvas.dy);
    if (qAlpha(background) != 255 || !canvas.image->rect().contains(band))
        return false;
    const AnsiMap* ansiMap = m_ansiMap ? &*m_ansiMap : nullptr;
    m_rowColours.resize(n);
    for (size_t j = 0; j < n; ++j) {
        m_rowColours[j] = cellColours(line[j], m_appearance, ansiMap);
        // A see-through background shows what lies under it, which a copy would not.
        if (qAlpha(m_rowColours[j].bg) != 255)
            return false;
    }

    // Each column's tint and character first, to count the pictures still to make: a frame
    // makes a bounded number, and a row that needs more is drawn by the painter instead, so
    // that a screen of many colours costs no more than that.
    const int height = static_cast<int>(m_metrics.ch);
    m_rowCells.resize(n);
    m_laid.assign(n, false);
    Tint last{0, 0, 255, 0};
    TintCells* cells = nullptr;
    bool sameWidth = true;
    const int firstWidth = n ? static_cast<int>(m_glyphX[1] - m_glyphX[0]) : 0;
    m_toMake.clear();
    // A glyph that reaches a pixel past its cell's side (italic and bold letters do) is laid
    // too: its cell from a picture of it cut to the cell, and the two columns either side of
    // the border it crosses from a picture of both neighbours drawn as the painter draws them.
    m_overhang.assign(n, 0);
    for (size_t j = 0; j < n; ++j) {
        const Cell& cell = line[j];
        const int width = static_cast<int>(m_glyphX[j + 1] - m_glyphX[j]);
        sameWidth = sameWidth && width == firstWidth;
        const Tint tint{m_rowColours[j].fg, m_rowColours[j].bg, static_cast<uint8_t>(faceIndex(cell.attr)),
                        static_cast<uint8_t>(width)};
        if (!cells || !(tint == last)) {
            cells = &m_tints[tint];
            last = tint;
        }
        const bool ascii = cell.ch >= 33 && cell.ch <= 126 && cell.marks.isNone() && !cell.attr.contains(Attrs::conceal);
        const bool glyph = ascii && glyphFits(tint.face, cell.ch, width);
        if (ascii && !glyph && glyphLayable(tint.face, cell.ch, width)) {
            const InkBox& box = inkOf(tint.face, cell.ch);
            m_overhang[j] = static_cast<char>((box.left < 0 ? OverLeft : 0) | (box.right >= width ? OverRight : 0));
        }
        m_laid[j] = glyph;
        const bool pictured = glyph || m_overhang[j];
        m_rowCells[j] = {&(*cells)[pictured ? cell.ch - 32 : 0], tint, pictured ? cell.ch : 32, {}, 0, false};
    }
    settleOverhangs(line, n);
    m_borders.assign(n, nullptr);
    for (size_t j = 0; j < n; ++j) {
        CellToLay& lay = m_rowCells[j];
        if (m_overhang[j]) {
            m_laid[j] = true;
        } else if (lay.c > 32 && !m_laid[j]) {   // left to the painter after all: a blank cell
            lay.entry -= lay.c - 32;
            lay.c = 32;
        }
        if (*lay.entry == 0) {
            *lay.entry = PictureDue;
            m_toMake.push_back(lay);
        }
    }
    for (size_t j = 0; j + 1 < n; ++j) {
        if (!(m_overhang[j] & OverRight) && !(m_overhang[j + 1] & OverLeft))
            continue;
        const CellToLay& left = m_rowCells[j];
        const CellToLay& right = m_rowCells[j + 1];
        uint32_t& entry = m_pairs[PairKey{left.tint, left.c, right.tint, right.c}];
        m_borders[j] = &entry;
        if (entry == 0) {
            entry = PictureDue;
            m_toMake.push_back({&entry, left.tint, left.c, right.tint, right.c, true});
        }
    }
    if (m_picturesMade + static_cast<int>(m_toMake.size()) > PicturesPerFrame) {
        for (const CellToLay& wanted : m_toMake)
            *wanted.entry = 0;
        m_toMake.clear();
        return false;
    }
    m_picturesMade += static_cast<int>(m_toMake.size());
    makePictures(canvas.image->format());
    m_rowPictures.resize(n);
    for (size_t j = 0; j < n; ++j)
        m_rowPictures[j] = m_cellPixels.data() + (*m_rowCells[j].entry - 1);
    const uint32_t* const* pictures = m_rowPictures.data();

    // Written through the painter's own pixels, which it has made its own when it began.
    const qsizetype stride = canvas.image->bytesPerLine() / qsizetype(sizeof(uint32_t));
    auto* rowStart = reinterpret_cast<uint32_t*>(const_cast<uchar*>(canvas.image->constBits())) + band.top() * stride;
    const int left = canvas.dx + static_cast<int>(m_glyphX[0]);
    const int right = canvas.dx + static_cast<int>(m_glyphX[n]);
    const uint32_t margin = background | 0xFF000000u;
    for (int r = 0; r < band.height(); ++r) {
        uint32_t* out = rowStart + r * stride;
        std::fill(out + band.left(), out + left, margin);
        std::fill(out + right, out + band.left() + band.width(), margin);
    }
    uint32_t* to = rowStart + left;
    bool copied = sameWidth;
    switch (sameWidth ? firstWidth : 0) {
    case 6: copyCells<6>(to, stride, pictures, n, height); break;
    case 7: copyCells<7>(to, stride, pictures, n, height); break;
    case 8: copyCells<8>(to, stride, pictures, n, height); break;
    case 9: copyCells<9>(to, stride, pictures, n, height); break;
    case 10: copyCells<10>(to, stride, pictures, n, height); break;
    case 11: copyCells<11>(to, stride, pictures, n, height); break;
    case 12: copyCells<12>(to, stride, pictures, n, height); break;
    default: copied = false; break;
    }
    for (int r = 0; !copied && r < height; ++r) {
        uint32_t* out = to + r * stride;
        for (size_t j = 0; j < n; ++j) {
            const auto width = static_cast<int>(m_glyphX[j + 1] - m_glyphX[j]);
            std::memcpy(out, pictures[j] + r * width, static_cast<size_t>(width) * sizeof(uint32_t));
            out += width;
        }
    }
    // The borders overhangs cross last, over the cells' own pictures.
    for (size_t j = 0; j + 1 < n; ++j) {
        if (!m_borders[j])
            continue;
        const uint32_t* border = m_cellPixels.data() + (*m_borders[j] - 1);
        uint32_t* out = rowStart + canvas.dx + static_cast<int>(m_glyphX[j + 1]);
        for (int r = 0; r < height; ++r) {
            out[r * stride - 1] = border[r];
            out[r * stride] = border[height + r];
        }
    }
    return true;
}

void TerminalView::settleOverhangs(const Line& line, size_t n)
{
    // Whether a cell comes whole from its picture: a glyph laid, an overhang still kept, or a
    // blank over which nothing is drawn.
    const auto pictured = [&](size_t k) {
        return m_laid[k] || m_overhang[k] || (line[k].ch == 32 && line[k].marks.isNone());
    };
    const auto inkAt = [&](size_t k, int column) {
        if (!m_laid[k] && !m_overhang[k])
            return false;
        const InkBox& box = inkOf(m_rowCells[k].tint.face, line[k].ch);
        return column >= box.left && column <= box.right;
    };
    // The border between k and k + 1 can be laid when both cells are, and where both glyphs ink
    // one column, when they are in one run of the painter's (one face and ink), which draws the
    // left one first.
    const auto borderLaid = [&](size_t k) {
        if (!pictured(k) || !pictured(k + 1))
            return false;
        const bool shared = (inkAt(k, m_rowCells[k].tint.width - 1) && (m_overhang[k + 1] & OverLeft))
            || (inkAt(k + 1, 0) && (m_overhang[k] & OverRight));
        return !shared
            || (m_rowCells[k].tint.face == m_rowCells[k + 1].tint.face && m_rowCells[k].tint.fg == m_rowCells[k + 1].tint.fg);
    };
    // An overhang left to the painter leaves its neighbours' borders to it too, so until
    // nothing changes.
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t j = 0; j < n; ++j) {
            const char over = m_overhang[j];
            if (!over)
                continue;
            const bool left = !(over & OverLeft) || (j > 0 && borderLaid(j - 1));
            const bool right = !(over & OverRight) || (j + 1 < n && borderLaid(j));
            if (!left || !right) {
                m_overhang[j] = 0;
                changed = true;
            }
        }
    }
}

void TerminalView::makePictures(QImage::Format format)
{
    // Made side by side in one painting, as a frame would draw the cells: backgrounds, then
    // one glyph run for each face and ink. Each glyph keeps to its cell and sits on a whole
    // pixel, so its picture is the same as one made alone, at a fraction of the cost.
    const int height = static_cast<int>(m_metrics.ch);
    constexpr size_t Slots = 256;
    const QPointF baseline(0, m_metrics.lineExtra + m_metrics.ascent);
    for (size_t from = 0; from < m_toMake.size(); from += Slots) {
        const size_t count = std::min(Slots, m_toMake.size() - from);
        int slotWidth = 0;
        for (size_t i = 0; i < count; ++i)
            slotWidth = std::max<int>(slotWidth, m_toMake[from + i].tint.width + 2
                                                     + (m_toMake[from + i].pair ? m_toMake[from + i].right.width : 0));
        const QSize size(slotWidth * static_cast<int>(Slots), height);
        if (m_strip.size() != size || m_strip.format() != format)
            m_strip = QImage(size, format);
        {
            QPainter painter(&m_strip);
            // Each slot: a pixel of room, the cell (and for a border its right neighbour), a
            // pixel of room, so that a glyph's overhang stays in its slot.
            for (size_t i = 0; i < count; ++i) {
                const CellToLay& wanted = m_toMake[from + i];
                const int x = static_cast<int>(i) * slotWidth;
                painter.fillRect(QRect(x, 0, wanted.tint.width + 1, height), ink(wanted.tint.bg).brush);
                if (wanted.pair)
                    painter.fillRect(QRect(x + 1 + wanted.tint.width, 0, wanted.right.width + 1, height),
                                     ink(wanted.right.bg).brush);
                else
                    painter.fillRect(QRect(x + 1 + wanted.tint.width, 0, 1, height), ink(wanted.tint.bg).brush);
            }
            // Apart from the frame's own runs, which may hold rows still to draw.
            const auto add = [&](const Tint& tint, char32_t c, double x) {
                if (c <= 32)
                    return;
                const Face& face = faceAt(tint.face);
                GlyphBatch& batch = batchIn(m_makeBatches, face, tint.fg);
                batch.glyphs.append(face.asciiGlyphs[c - 32]);
                batch.positions.append(baseline + QPointF(x, 0));
            };
            for (size_t i = 0; i < count; ++i) {
                const CellToLay& wanted = m_toMake[from + i];
                const double x = static_cast<double>(i) * slotWidth + 1;
                add(wanted.tint, wanted.c, x);   // the left one first, as in a row
                if (wanted.pair)
                    add(wanted.right, wanted.rightC, x + wanted.tint.width);
            }
            drawBatches(painter, m_makeBatches);
        }
        for (size_t i = 0; i < count; ++i) {
            const CellToLay& wanted = m_toMake[from + i];
            const int width = wanted.tint.width;
            // A cell's picture, or a border's two columns: the left cell's last, the right one's first.
            const size_t at = m_cellPixels.size();
            m_cellPixels.resize(at + static_cast<size_t>((wanted.pair ? 2 : width) * height));
            uint32_t* picture = m_cellPixels.data() + at;
            for (int y = 0; y < height; ++y) {
                const uint32_t* slot = reinterpret_cast<const uint32_t*>(m_strip.constScanLine(y)) + i * size_t(slotWidth);
                if (wanted.pair) {
                    picture[y] = slot[width];
                    picture[height + y] = slot[width + 1];
                } else {
                    std::memcpy(picture + y * width, slot + 1, static_cast<size_t>(width) * sizeof(uint32_t));
                }
            }
            *wanted.entry = static_cast<uint32_t>(at + 1);
        }
    }
    m_toMake.clear();
}

bool TerminalView::hasInk(int face, char32_t c) const
{
    const InkBox& box = inkOf(face, c);
    return box.right >= box.left;
}

const TerminalView::InkBox& TerminalView::inkOf(int face, char32_t c) const
{
    return m_ink[static_cast<size_t>(face)][c - 32];
}

bool TerminalView::glyphLayable(int face, char32_t c, int width) const
{
    const InkBox& box = inkOf(face, c);
    return box.right < box.left
        || (box.left >= -1 && box.right <= width && box.top >= 0 && box.bottom < static_cast<int>(m_metrics.ch));
}

bool TerminalView::glyphFits(int face, char32_t c, int width) const
{
    const InkBox& box = inkOf(face, c);
    return box.right < box.left
        || (box.left >= 0 && box.right < width && box.top >= 0 && box.bottom < static_cast<int>(m_metrics.ch));
}

bool TerminalView::spillsDown(const Line& line) const
{
    const size_t n = std::min(line.size(), static_cast<size_t>(std::max<int64_t>(0, m_emu->cols())));
    const int height = static_cast<int>(m_metrics.ch);
    for (size_t j = 0; j < n; ++j) {
        const Cell& cell = line[j];
        if (cell.ch >= 33 && cell.ch <= 126 && inkOf(faceIndex(cell.attr), cell.ch).bottom >= height
            && !cell.attr.contains(Attrs::conceal))
            return true;
    }
    return false;
}

} // namespace ostrel::terminal
