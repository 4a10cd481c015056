#pragma once

#include "ui/WallIndex.h"

#include <QColor>
#include <QMatrix4x4>
#include <QPointF>
#include <QRect>
#include <QSGNode>

#include <memory>
#include <vector>

class QQuickWindow;

// The colours of one LDM or tile on the wall view.
struct WallShade
{
    QRgb fill = 0;
    QRgb frame = 0;
};

// What the wall view shows: built on the GUI thread, handed to the scene graph at the frame's
// sync and never changed after that (a change makes a new one).
//
// One rule places every record, for the drawing and for the hit tests alike: its edges lie on
// whole device pixels of the window, counted from the item's origin, which itself is drawn on a
// whole device pixel (the node moves it there). At a fractional screen scale (1.25, 1.5) an edge
// on a whole logical pixel may fall in the middle of a device pixel, which each renderer then
// gives to one side or the other; on whole device pixels nothing is left to the renderer, and a
// click names the record whose pixels it lands on.
struct WallPicture
{
    std::shared_ptr<const WallIndex> layout;
    std::shared_ptr<const std::vector<WallShade>> shades; // one per record of the layout
    QPointF origin;                                        // wall pixel at the item's (0, 0)
    double zoom = 1.0;                                     // item pixels per wall pixel
    double ratio = 1.0;                                    // device pixels per item pixel

    // A record's area in device pixels from the item's origin (at least one pixel each way).
    QRect deviceRect(int position) const;
    // The same area in item pixels.
    QRectF pixelRect(int position) const;
    // The record drawn on a device pixel (counted from the item's origin): the last painted of
    // those covering it, or -1.
    int at(QPoint devicePixel) const;
    // The wall pixels of the records drawn on the device pixels between two corners (inclusive),
    // as a rectangle that the display's selection (records overlapping it by more than an edge)
    // answers with exactly those records, for records on whole wall pixels.
    QRect wallRect(QPoint fromPixel, QPoint toPixel) const;
    // A record's colours (none for a record without shades).
    WallShade shade(int position) const;
    // Records smaller than this many device pixels either way are drawn without a frame, which
    // would leave no room for the fill.
    static constexpr int SmallestFramed = 4;
    static bool framed(const QRect& area);
    // The device pixel the item's origin is drawn on, for an item at that point of the window.
    static QPoint deviceOrigin(QPointF scene, double ratio);
    // The device pixel of the window under a point of the window.
    static QPoint devicePixel(QPointF scene, double ratio);

private:
    // A wall coordinate in device pixels from the item's origin, rounded to the edge it is drawn on.
    int deviceEdge(double wall, double wallOrigin) const;
};

// The wall view's scene-graph node: every record's fill and frame. Where the scene graph draws
// geometry, one geometry node of coloured triangles for the fills and one of coloured lines for
// the frames; Qt Quick's software renderer draws no custom geometry, so there one render node
// paints the same picture, skipping what lies outside the view's clip. The node itself moves
// the picture by the fraction of a device pixel that puts the item's origin on a whole one.
class WallNode : public QSGTransformNode
{
public:
    explicit WallNode(QQuickWindow* window);

    // Shows a picture in an item of that size, whose origin is at that point of the window. A
    // new layout, zoom or scale places the vertices again; new shades only recolour them.
    void show(const WallPicture& picture, const QRectF& bounds, QPointF scene);

private:
    void showGeometry(const WallPicture& picture);

    QSGGeometryNode* m_fills = nullptr;
    QSGGeometryNode* m_frames = nullptr;
    class PainterNode;
    PainterNode* m_painter = nullptr;
    WallPicture m_shown;
};
