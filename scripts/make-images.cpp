// Draws the program's icon and the two style-sheet images into resources/.
// Built and run by make-images.sh; the PNGs it writes are committed.
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

namespace {

QImage blank(int size)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    return image;
}

// Two opposed arrows on a blue rounded square: values going through the gateway.
QImage appIcon()
{
    QImage image = blank(256);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient ground(0, 0, 256, 256);
    ground.setColorAt(0.0, QColor(0x4d, 0x90, 0xfe));
    ground.setColorAt(1.0, QColor(0x1d, 0x4e, 0xd8));
    p.setPen(Qt::NoPen);
    p.setBrush(ground);
    p.drawRoundedRect(QRectF(8, 8, 240, 240), 52, 52);

    QPen pen(Qt::white, 22, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Upper arrow, pointing right.
    p.drawLine(QPointF(58, 98), QPointF(190, 98));
    p.drawPolyline(QPolygonF({QPointF(156, 64), QPointF(194, 98), QPointF(156, 132)}));
    // Lower arrow, pointing left.
    p.drawLine(QPointF(198, 164), QPointF(66, 164));
    p.drawPolyline(QPolygonF({QPointF(100, 130), QPointF(62, 164), QPointF(100, 198)}));
    p.end();
    return image;
}

QImage downArrow()
{
    QImage image = blank(24);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x9a, 0xa0, 0xa8), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(5, 9), QPointF(12, 16), QPointF(19, 9)}));
    p.end();
    return image;
}

QImage checkMark()
{
    QImage image = blank(32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x1d, 0x4e, 0xd8), 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(6, 17), QPointF(13, 24), QPointF(26, 9)}));
    p.end();
    return image;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QString dir = QString::fromLocal8Bit(argv[1]);
    const bool ok = appIcon().save(dir + QStringLiteral("/appicon.png"))
        && downArrow().save(dir + QStringLiteral("/down.png"))
        && checkMark().save(dir + QStringLiteral("/check.png"));
    return ok ? 0 : 1;
}
