// For scripts/coinpad-screenshot.sh: grabs the X screen (run it on the
// display to grab) and writes it as PNG, cut down to the windows on it -
// the smallest rectangle holding every pixel that differs from the root
// window's background (taken from the top left corner) - with a margin.
// usage: coinpad_screen_grab OUTPUT.png [MARGIN]
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.png [MARGIN]\n", argv[0]);
        return 2;
    }
    const int margin = argc == 3 ? std::atoi(argv[2]) : 0;
    QGuiApplication app(argc, argv);
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::fprintf(stderr, "%s: no screen\n", argv[0]);
        return 1;
    }
    const QImage shot = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    if (shot.isNull()) {
        std::fprintf(stderr, "%s: the screen could not be grabbed\n", argv[0]);
        return 1;
    }
    const QRgb background = shot.pixel(0, 0);
    int left = shot.width(), top = shot.height(), right = -1, bottom = -1;
    for (int y = 0; y < shot.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(shot.constScanLine(y));
        for (int x = 0; x < shot.width(); ++x) {
            if (line[x] == background) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0) {
        std::fprintf(stderr, "%s: nothing on the screen\n", argv[0]);
        return 1;
    }
    const QRect box = QRect(QPoint(left, top), QPoint(right, bottom))
                          .adjusted(-margin, -margin, margin, margin)
                          .intersected(shot.rect());
    if (!shot.copy(box).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    std::printf("%s: %dx%d of the screen's %dx%d\n", argv[1], box.width(), box.height(),
                shot.width(), shot.height());
    return 0;
}
