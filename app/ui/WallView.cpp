/*
 * Turns a display's LDMs or tiles into a WallPicture and hands it to a WallNode each frame.
 * Display signals and property setters only set Layout or Shades bits in m_stale; a polish of a
 * visible item runs read(), which rebuilds the shade list and, when the layout changed, a new
 * WallIndex, then asks for a repaint. updatePaintNode passes the picture and the item's window
 * position to the node. The hit tests convert item points to device pixels counted from the item's
 * drawn origin and query the same picture, so they match what is drawn.
 */
#include "ui/WallView.h"

#include "shell/FakeLdmReadings.h"
#include "shell/Velotrimmer.h"

#include <QColor>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

const QString kImages = QStringLiteral("Images");
const QString kGains = QStringLiteral("Gains");
const QString kErrors = QStringLiteral("Errors");

// An observed value as a colour channel.
int channel(double value)
{
    // Rounds, then clamps: 255.6 rounds to 256 and gives 255, and -3 gives 0.
    return std::clamp(int(std::lround(value)), 0, 255);
}

// A colour from three values in [0, 1] (clamped), as QML's Qt.rgba makes it.
QRgb unitColour(double red, double green, double blue)
{
    return QColor::fromRgbF(float(std::clamp(red, 0.0, 1.0)), float(std::clamp(green, 0.0, 1.0)),
                            float(std::clamp(blue, 0.0, 1.0)))
        .rgba();
}

// Mid-grey for an unchanged channel, brighter for a raised one.
double gainShade(double gain)
{
    // A gain of 0 gives 0.5 (mid-grey), 1 gives 1.0 and -1 gives 0; unitColour clamps anything
    // beyond.
    return (1.0 + gain) / 2.0;
}

// Mid-grey on target, brighter above it, darker below.
double errorShade(double observed, double target)
{
    // Zero error sits at 0.5, and unitColour clamps the sum to [0, 1].
    return 0.5 + Velotrimmer::relativeError(observed, target);
}

} // namespace

WallView::WallView(QQuickItem* parent)
    : QQuickItem(parent)
{
    setFlag(ItemHasContents, true);
}

void WallView::setDisplay(DisplayBase* display)
{
    if (display == m_display)
        return;
    // Drops every connection from the old display to this item, so its signals no longer mark
    // anything stale.
    if (m_display)
        disconnect(m_display, nullptr, this, nullptr);
    m_display = display;
    if (display) {
        const auto newData = [this] { invalidate(Shades); };
        // A new layout also needs a new shade list, one per record.
        const auto newLayout = [this] { invalidate(Layout | Shades); };
        connect(display, &DisplayBase::ldmDataChanged, this, newData);
        connect(display, &DisplayBase::tileDataChanged, this, newData);
        connect(display, &DisplayBase::refreshChanged, this, newLayout);
        connect(display, &DisplayBase::fetchedOutputConfig, this, newLayout);
        connect(display, &DisplayBase::ldmCountChanged, this, newLayout);
        connect(display, &DisplayBase::tileCountChanged, this, newLayout);
        // The QPointer is null by then, so the next read falls back to an empty wall.
        connect(display, &QObject::destroyed, this, newLayout);
    }
    emit displayChanged();
    invalidate(Layout | Shades);
}

void WallView::setZoom(double zoom)
{
    // Also rejects zero, negative values and NaN. Zoom leaves the wall coordinates unchanged, so
    // nothing is reread; the node places the vertices again at the next frame.
    if (zoom == m_zoom || !(zoom > 0.0))
        return;
    m_zoom = zoom;
    emit zoomChanged();
    update();
}

void WallView::setTileMode(bool tileMode)
{
    if (tileMode == m_tileMode)
        return;
    m_tileMode = tileMode;
    emit tileModeChanged();
    invalidate(Layout | Shades);
}

QString WallView::showMode() const
{
    switch (m_show) {
    case Gains:
        return kGains;
    case Errors:
        return kErrors;
    case Images:
        break;
    }
    return kImages;
}

void WallView::setShowMode(const QString& showMode)
{
    // An unknown string selects Images.
    const Show show = showMode == kGains ? Gains : showMode == kErrors ? Errors : Images;
    if (show == m_show)
        return;
    m_show = show;
    emit showModeChanged();
    invalidate(Shades);
}

void WallView::setTarget(int channel, double value)
{
    if (value == m_target[channel])
        return;
    m_target[channel] = value;
    emit targetChanged();
    // Only the Errors shades depend on the target.
    if (m_show == Errors)
        invalidate(Shades);
}

void WallView::invalidate(unsigned stale)
{
    m_stale |= stale;
    // A hidden item only gathers bits; itemChange polishes when it is shown again.
    if (isVisible())
        polish();
}

void WallView::itemChange(ItemChange change, const ItemChangeData& value)
{
    if (change == ItemVisibleHasChanged && value.boolValue && m_stale != Nothing)
        polish();
    // The records' edges are placed on the window's device pixels.
    if (change == ItemDevicePixelRatioHasChanged)
        update();
    QQuickItem::itemChange(change, value);
}

void WallView::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    update();
}

void WallView::updatePolish()
{
    if (m_stale != Nothing)
        read();
}

void WallView::catchUp()
{
    // Hit tests need geometry only, so stale shades alone are left for the polish.
    if (m_stale & Layout)
        read();
}

void WallView::read()
{
    // Takes and clears the bits in one step, so anything marked later stays pending.
    const unsigned stale = std::exchange(m_stale, Nothing);
    // The whole wall in one call; a list whose length no longer matches the layout is a new one.
    const auto readRecords = [&](const auto& records, auto&& shadeOf) {
        // Also relayouts when the record count differs: a Shades-only read of 120 records against
        // a 100-record layout builds a new index.
        const bool relayout = (stale & Layout) || !m_layout || m_layout->size() != records.size();
        std::vector<WallIndex::Box> boxes;
        if (relayout)
            boxes.reserve(std::size_t(records.size()));
        // Always a new vector, so the node's pointer comparison sees the new colours.
        auto shades = std::make_shared<std::vector<WallShade>>();
        shades->reserve(std::size_t(records.size()));
        for (const auto& record : records) {
            if (relayout)
                boxes.push_back({record.x, record.y, record.width, record.height});
            shades->push_back(shadeOf(record));
        }
        m_shades = std::move(shades);
        if (relayout)
            m_layout = std::make_shared<const WallIndex>(std::move(boxes));
        return relayout;
    };
    bool relayout = false;
    // Without a display the wall is empty; updatePaintNode then removes the node.
    if (!m_display)
        relayout = readRecords(QList<Macropixel>(), [this](const Macropixel& ldm) { return ldmShade(ldm); });
    else if (m_tileMode)
        relayout = readRecords(m_display->allTiles(), &WallView::tileShade);
    else
        relayout = readRecords(m_display->allLdms(), [this](const Macropixel& ldm) { return ldmShade(ldm); });
    update();
    if (!relayout)
        return;
    ++m_layoutRevision;
    // The extent spans minX to maxX and minY to maxY; without a display it is 1 by 1 at the
    // origin.
    const QRect extent = m_display ? QRect(m_display->minX(), m_display->minY(), m_display->maxX() - m_display->minX(),
                                           m_display->maxY() - m_display->minY())
                                   : QRect(0, 0, 1, 1);
    const bool moved = extent != m_extent;
    m_extent = extent;
    // wallChanged fires only when the extent moves, while layoutChanged fires on every relayout.
    if (moved)
        emit wallChanged();
    emit layoutChanged();
}

WallShade WallView::ldmShade(const Macropixel& ldm) const
{
    // Adjustable wins over lit, and lit over dark, for the frame.
    const QRgb frame = ldm.adjustable ? AdjustableFrame : ldm.lit ? LitLdmFrame : DarkLdmFrame;
    if (!ldm.lit)
        return {DarkFill, frame};
    switch (m_show) {
    case Gains:
        return {unitColour(gainShade(ldm.redGain), gainShade(ldm.greenGain), gainShade(ldm.blueGain)), frame};
    case Errors:
        return {unitColour(errorShade(ldm.redObserved, m_target[0]), errorShade(ldm.greenObserved, m_target[1]),
                           errorShade(ldm.blueObserved, m_target[2])),
                frame};
    case Images:
        break;
    }
    return {qRgb(channel(ldm.redObserved), channel(ldm.greenObserved), channel(ldm.blueObserved)), frame};
}

WallShade WallView::tileShade(const Tile& tile)
{
    return {tile.lit ? LitTileFill : DarkTileFill,
            tile.adjustable ? AdjustableFrame : tile.lit ? LitTileFrame : DarkTileFrame};
}

WallPicture WallView::picture() const
{
    // The extent's top-left wall pixel sits at the item's (0, 0).
    return {m_layout, m_shades, QPointF(m_extent.topLeft()), m_zoom, window() ? window()->effectiveDevicePixelRatio() : 1.0};
}

QPoint WallView::devicePixelAt(double x, double y) const
{
    const double ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // Subtracting the origin's device pixel gives the same counting as deviceRect, which measures
    // from that pixel.
    return WallPicture::devicePixel(mapToScene(QPointF(x, y)), ratio)
           - WallPicture::deviceOrigin(mapToScene(QPointF(0.0, 0.0)), ratio);
}

QSGNode* WallView::updatePaintNode(QSGNode* old, UpdatePaintNodeData*)
{
    auto* node = static_cast<WallNode*>(old);
    // Deleting the old node and returning null removes it from the scene graph.
    if (!m_layout || m_layout->size() == 0) {
        delete node;
        return nullptr;
    }
    if (!node)
        node = new WallNode(window());
    node->show(picture(), boundingRect(), mapToScene(QPointF(0.0, 0.0)));
    return node;
}

int WallView::itemAt(double x, double y)
{
    catchUp();
    if (!m_layout)
        return 0;
    // at() returns a 0-based position or -1, so numbers here start at 1 and 0 means none.
    return picture().at(devicePixelAt(x, y)) + 1;
}

QRectF WallView::itemRect(int number) const
{
    // Numbers run from 1 to the record count.
    if (!m_layout || number < 1 || number > m_layout->size())
        return {};
    return picture().pixelRect(number - 1);
}

QRect WallView::wallRect(double x1, double y1, double x2, double y2)
{
    catchUp();
    return picture().wallRect(devicePixelAt(x1, y1), devicePixelAt(x2, y2));
}

void WallView::writeFakeReadings(double variation)
{
    if (m_display)
        FakeLdmReadings::write(*m_display, variation);
    // Marks the shades stale even without a display.
    invalidate(Shades);
}
