// Saves the virtual screen, cut to what is drawn on it (the window), as a PNG.
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QImage img = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    int x0 = img.width(), y0 = img.height(), x1 = -1, y1 = -1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if ((img.pixel(x, y) & 0xffffff) != 0) {
                x0 = qMin(x0, x); y0 = qMin(y0, y); x1 = qMax(x1, x); y1 = qMax(y1, y);
            }
    if (x1 < 0) return 1;
    return img.copy(x0, y0, x1 - x0 + 1, y1 - y0 + 1).save(argv[1]) ? 0 : 1;
}
