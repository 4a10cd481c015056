#include "ui/WallNode.h"

#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QSGGeometryNode>
#include <QSGRenderNode>
#include <QSGRendererInterface>
#include <QSGVertexColorMaterial>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kFillVertices = 6;  // two triangles
constexpr int kFrameVertices = 8; // four lines

int pixel(double at)
{
    return int(std::lround(at));
}

QSGGeometryNode* newColouredNode(QSGGeometry::DrawingMode mode)
{
    auto* node = new QSGGeometryNode;
    auto* geometry = new QSGGeometry(QSGGeometry::defaultAttributes_ColoredPoint2D(), 0);
    geometry->setDrawingMode(mode);
    if (mode == QSGGeometry::DrawLines)
        geometry->setLineWidth(1.0f);
    node->setGeometry(geometry);
    node->setFlag(QSGNode::OwnsGeometry);
    node->setMaterial(new QSGVertexColorMaterial);
    node->setFlag(QSGNode::OwnsMaterial);
    return node;
}

void setColour(QSGGeometry::ColoredPoint2D* vertices, int count, QRgb colour)
{
    for (int i = 0; i < count; ++i) {
        vertices[i].r = uchar(qRed(colour));
        vertices[i].g = uchar(qGreen(colour));
        vertices[i].b = uchar(qBlue(colour));
        vertices[i].a = uchar(qAlpha(colour));
    }
}

// The corners of a rectangle, in the order of its vertices: two triangles, or four lines.
enum Corner { TopLeft, TopRight, BottomRight, BottomLeft };
constexpr Corner kFillCorners[kFillVertices] = {TopLeft, TopRight, BottomRight, TopLeft, BottomRight, BottomLeft};
constexpr Corner kFrameCorners[kFrameVertices] = {TopLeft,     TopRight,   TopRight,   BottomRight,
                                                  BottomRight, BottomLeft, BottomLeft, TopLeft};

template <std::size_t N>
void setCorners(QSGGeometry::ColoredPoint2D* vertices, const Corner (&corners)[N], const QRectF& area)
{
    for (std::size_t i = 0; i < N; ++i) {
        const Corner corner = corners[i];
        vertices[i].x = float(corner == TopLeft || corner == BottomLeft ? area.left() : area.right());
        vertices[i].y = float(corner == TopLeft || corner == TopRight ? area.top() : area.bottom());
    }
}

} // namespace

bool WallPicture::framed(const QRect& area)
{
    return area.width() >= SmallestFramed && area.height() >= SmallestFramed;
}

QPoint WallPicture::deviceOrigin(QPointF scene, double ratio)
{
    return QPoint(pixel(scene.x() * ratio), pixel(scene.y() * ratio));
}

QPoint WallPicture::devicePixel(QPointF scene, double ratio)
{
    // A click on a device pixel arrives as that pixel's corner divided by the scale, which may
    // come back a hair short of it.
    constexpr double kHair = 1e-6;
    return QPoint(int(std::floor(scene.x() * ratio + kHair)), int(std::floor(scene.y() * ratio + kHair)));
}

WallShade WallPicture::shade(int position) const
{
    return shades && std::size_t(position) < shades->size() ? (*shades)[std::size_t(position)] : WallShade{};
}

int WallPicture::deviceEdge(double wall, double wallOrigin) const
{
    return pixel((wall - wallOrigin) * zoom * ratio);
}

QRect WallPicture::deviceRect(int position) const
{
    const WallIndex::Box& box = layout->boxes()[std::size_t(position)];
    const int left = deviceEdge(box.x, origin.x());
    const int top = deviceEdge(box.y, origin.y());
    const int right = std::max(left + 1, deviceEdge(double(box.x) + box.width, origin.x()));
    const int bottom = std::max(top + 1, deviceEdge(double(box.y) + box.height, origin.y()));
    return QRect(left, top, right - left, bottom - top);
}

QRectF WallPicture::pixelRect(int position) const
{
    const QRectF area(deviceRect(position));
    return QRectF(area.x() / ratio, area.y() / ratio, area.width() / ratio, area.height() / ratio);
}

int WallPicture::at(QPoint devicePixel) const
{
    if (!layout)
        return -1;
    // The records drawn on the pixel reach, in the wall, into it or into a neighbouring pixel:
    // an edge moves by at most half a pixel as it is rounded, and a record narrower than a
    // pixel is drawn one pixel wide.
    const double wallPerPixel = 1.0 / (zoom * ratio);
    const QRectF near(origin.x() + (devicePixel.x() - 1) * wallPerPixel, origin.y() + (devicePixel.y() - 1) * wallPerPixel,
                      3 * wallPerPixel, 3 * wallPerPixel);
    int found = -1;
    // In list order, as they are painted: the last one covering the pixel is the one seen.
    for (const int position : layout->overlapping(near)) {
        if (deviceRect(position).contains(devicePixel))
            found = position;
    }
    return found;
}

QRect WallPicture::wallRect(QPoint fromPixel, QPoint toPixel) const
{
    // A record is drawn on device column n when its left edge rounds to n or less and its right
    // edge to more than n: left < n + 0.5 <= right, in device pixels. For the pixels n1 to n2
    // that is left < B and right >= A, with A and B the wall coordinates of n1 + 0.5 and
    // n2 + 0.5; on whole wall pixels, right > ceil(A) - 1 and left < ceil(B).
    const double wallPerPixel = 1.0 / (zoom * ratio);
    const auto wallAfter = [&](int pixel, double wallOrigin) {
        return int(std::ceil(wallOrigin + (pixel + 0.5) * wallPerPixel));
    };
    const int left = wallAfter(std::min(fromPixel.x(), toPixel.x()), origin.x()) - 1;
    const int top = wallAfter(std::min(fromPixel.y(), toPixel.y()), origin.y()) - 1;
    const int right = wallAfter(std::max(fromPixel.x(), toPixel.x()), origin.x());
    const int bottom = wallAfter(std::max(fromPixel.y(), toPixel.y()), origin.y());
    return QRect(left, top, right - left, bottom - top);
}

// Paints the picture through the software renderer's painter, only the records in view. The
// records are written into an image of the view once per picture (a new picture, view or scale
// writes it again), which every frame then draws in one call: a painter's fill per record would
// cost a frame's worth of the GUI thread on a large wall at every change of its data.
class WallNode::PainterNode : public QSGRenderNode
{
public:
    // The largest view kept as an image (a whole 4K screen); a larger one, of a window without a
    // clip, is painted record by record.
    static constexpr qint64 MostKeptPixels = qint64(4096) * 2304;

    explicit PainterNode(QQuickWindow* window)
        : m_window(window)
    {
    }

    void show(const WallPicture& picture, const QRectF& bounds)
    {
        m_picture = picture;
        m_bounds = bounds;
        markDirty(QSGNode::DirtyMaterial);
    }

    StateFlags changedStates() const override { return {}; }
    RenderingFlags flags() const override { return BoundedRectRendering; }
    QRectF rect() const override { return m_bounds; }

    void render(const RenderState* state) override
    {
        auto* painter = static_cast<QPainter*>(
            m_window->rendererInterface()->getResource(m_window, QSGRendererInterface::PainterResource));
        if (!painter || !m_picture.layout)
            return;
        const QRegion* clip = state->clipRegion();
        const bool clipped = clip && !clip->isEmpty();
        // The clip is in the window's pixels: set before the item's transform.
        if (clipped)
            painter->setClipRegion(*clip, Qt::ReplaceClip);
        // Painted in device pixels from an origin on a whole device pixel (the node put it there,
        // up to rounding): the records' edges are whole numbers the painter needs not round.
        const double ratio = m_picture.ratio;
        QTransform transform = matrix()->toTransform();
        if (transform.type() <= QTransform::TxTranslate) {
            const QPoint origin = WallPicture::deviceOrigin(QPointF(transform.dx(), transform.dy()), ratio);
            transform = QTransform::fromTranslate(origin.x() / ratio, origin.y() / ratio);
        }
        transform = QTransform::fromScale(1.0 / ratio, 1.0 / ratio) * transform;
        painter->setTransform(transform);
        painter->setOpacity(inheritedOpacity());
        painter->setRenderHint(QPainter::Antialiasing, false);

        QRectF view(m_bounds.x() * ratio, m_bounds.y() * ratio, m_bounds.width() * ratio, m_bounds.height() * ratio);
        if (clipped) {
            bool invertible = false;
            const QTransform toDevice = transform.inverted(&invertible);
            if (invertible)
                view &= toDevice.mapRect(QRectF(clip->boundingRect()));
        }
        const QRect pixels = view.toAlignedRect();
        if (pixels.isEmpty())
            return;
        if (qint64(pixels.width()) * pixels.height() > MostKeptPixels) {
            paintRecords(view, [painter](const QRect& area, QRgb colour) { painter->fillRect(area, QColor::fromRgba(colour)); });
            return;
        }
        if (!keeps(pixels)) {
            if (m_kept.size() != pixels.size())
                m_kept = QImage(pixels.size(), QImage::Format_ARGB32_Premultiplied);
            m_kept.fill(Qt::transparent);
            m_keptPixels = pixels;
            m_keptPicture = m_picture;
            paintRecords(view, [this](const QRect& area, QRgb colour) { fillKept(area, colour); });
        }
        painter->drawImage(pixels.topLeft(), m_kept);
    }

private:
    // Whether the kept image shows the picture at those pixels.
    bool keeps(const QRect& pixels) const
    {
        return !m_kept.isNull() && pixels == m_keptPixels && m_picture.layout == m_keptPicture.layout
               && m_picture.shades == m_keptPicture.shades && m_picture.origin == m_keptPicture.origin
               && m_picture.zoom == m_keptPicture.zoom && m_picture.ratio == m_keptPicture.ratio;
    }

    // Each record in view (device pixels from the item's origin) in its frame's colour, then its
    // inside in its fill's colour, in the order of the layout: the last one drawn on a pixel is the
    // one seen there.
    template <typename Fill>
    void paintRecords(const QRectF& view, Fill&& fill) const
    {
        const double wallPerPixel = 1.0 / (m_picture.zoom * m_picture.ratio);
        const QRectF wallView(view.x() * wallPerPixel + m_picture.origin.x(), view.y() * wallPerPixel + m_picture.origin.y(),
                              view.width() * wallPerPixel, view.height() * wallPerPixel);
        const auto paint = [&](int position) {
            const QRect area = m_picture.deviceRect(position);
            const WallShade shade = m_picture.shade(position);
            const bool framed = WallPicture::framed(area);
            if (framed)
                fill(area, shade.frame);
            fill(framed ? area.adjusted(1, 1, -1, -1) : area, shade.fill);
        };
        const WallIndex& layout = *m_picture.layout;
        if (wallView.contains(layout.bounds())) {
            for (int position = 0; position < layout.size(); ++position)
                paint(position);
        } else {
            for (const int position : layout.overlapping(wallView))
                paint(position);
        }
    }

    // Sets the kept image's pixels of an area (device pixels from the item's origin) to a colour,
    // as a fill of an opaque colour paints them (the view's colours are opaque).
    void fillKept(const QRect& area, QRgb colour)
    {
        const QRect inside = area.translated(-m_keptPixels.topLeft()) & m_kept.rect();
        if (inside.isEmpty())
            return;
        const QRgb pixel = qPremultiply(colour);
        uchar* bits = m_kept.bits();
        const qsizetype stride = m_kept.bytesPerLine();
        for (int y = inside.top(); y <= inside.bottom(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(bits + y * stride) + inside.left();
            std::fill(line, line + inside.width(), pixel);
        }
    }

    QQuickWindow* m_window;
    WallPicture m_picture;
    QRectF m_bounds;
    // The picture as last drawn, written into an image of the view's device pixels.
    QImage m_kept;
    QRect m_keptPixels;
    WallPicture m_keptPicture;
};

WallNode::WallNode(QQuickWindow* window)
{
    if (window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software) {
        m_painter = new PainterNode(window);
        appendChildNode(m_painter);
    } else {
        m_fills = newColouredNode(QSGGeometry::DrawTriangles);
        m_frames = newColouredNode(QSGGeometry::DrawLines);
        appendChildNode(m_fills);
        appendChildNode(m_frames);
    }
}

void WallNode::show(const WallPicture& picture, const QRectF& bounds, QPointF scene)
{
    // The item's origin moved onto the device pixel the hit tests count from.
    const QPoint device = WallPicture::deviceOrigin(scene, picture.ratio);
    QMatrix4x4 shift;
    shift.translate(float(device.x() / picture.ratio - scene.x()), float(device.y() / picture.ratio - scene.y()));
    if (shift != matrix())
        setMatrix(shift);
    if (m_painter)
        m_painter->show(picture, bounds);
    else
        showGeometry(picture);
    m_shown = picture;
}

void WallNode::showGeometry(const WallPicture& picture)
{
    const int count = picture.layout ? picture.layout->size() : 0;
    const bool placed = picture.layout == m_shown.layout && picture.origin == m_shown.origin
                        && picture.zoom == m_shown.zoom && picture.ratio == m_shown.ratio;
    const bool coloured = placed && picture.shades == m_shown.shades;
    if (coloured)
        return;
    QSGGeometry* fills = m_fills->geometry();
    QSGGeometry* frames = m_frames->geometry();
    if (!placed) {
        if (fills->vertexCount() != count * kFillVertices) {
            fills->allocate(count * kFillVertices);
            frames->allocate(count * kFrameVertices);
        }
        QSGGeometry::ColoredPoint2D* fill = fills->vertexDataAsColoredPoint2D();
        QSGGeometry::ColoredPoint2D* frame = frames->vertexDataAsColoredPoint2D();
        for (int position = 0; position < count; ++position, fill += kFillVertices, frame += kFrameVertices) {
            const QRect area = picture.deviceRect(position);
            const auto inItem = [&picture](const QRectF& device) {
                return QRectF(device.x() / picture.ratio, device.y() / picture.ratio, device.width() / picture.ratio,
                              device.height() / picture.ratio);
            };
            setCorners(fill, kFillCorners, inItem(QRectF(area)));
            // Through the centres of the outermost device pixels, as a one-pixel border inside the
            // area; lines of no length, which draw nothing, where there is no room for a frame.
            setCorners(frame, kFrameCorners,
                       inItem(WallPicture::framed(area) ? QRectF(area).adjusted(0.5, 0.5, -0.5, -0.5)
                                                        : QRectF(area.topLeft(), QSizeF(0, 0))));
        }
    }
    QSGGeometry::ColoredPoint2D* fill = fills->vertexDataAsColoredPoint2D();
    QSGGeometry::ColoredPoint2D* frame = frames->vertexDataAsColoredPoint2D();
    for (int position = 0; position < count; ++position, fill += kFillVertices, frame += kFrameVertices) {
        const WallShade shade = picture.shade(position);
        setColour(fill, kFillVertices, shade.fill);
        setColour(frame, kFrameVertices, shade.frame);
    }
    m_fills->markDirty(QSGNode::DirtyGeometry);
    m_frames->markDirty(QSGNode::DirtyGeometry);
}
