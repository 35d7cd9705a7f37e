// Draws the glyphs of the video list's row buttons into the program folder:
// "btnPlay.bmp", "btnEdit.bmp", "btnDel.bmp" and their hot twins
// "..._highl.bmp", shown while the mouse is over a button.
//
//     make_row_glyphs <folder>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

constexpr int kSize = 16;

enum class Glyph { play, edit, del };

// A round-ended pen of 2.5 pixels, brighter for the hot glyph.
QPen stroke(const QColor& normal, const QColor& bright, bool hot) {
    QPen pen(hot ? bright : normal, 2.5);
    pen.setCapStyle(Qt::RoundCap);
    return pen;
}

// The glyph on a white ground; the hot one brighter, on a pale ring.
QImage draw(Glyph glyph, bool hot) {
    QImage image(kSize, kSize, QImage::Format_RGB888);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (hot) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(225, 235, 255));
        p.drawEllipse(QRectF(0.5, 0.5, kSize - 1, kSize - 1));
    }
    switch (glyph) {
        case Glyph::play: {
            QPainterPath triangle;
            triangle.moveTo(5, 3);
            triangle.lineTo(13, 8);
            triangle.lineTo(5, 13);
            triangle.closeSubpath();
            p.fillPath(triangle, hot ? QColor(40, 190, 60) : QColor(30, 140, 50));
            break;
        }
        case Glyph::edit: {
            p.setPen(stroke(QColor(30, 80, 180), QColor(40, 110, 240), hot));
            p.drawLine(QPointF(4, 12), QPointF(12, 4));
            p.setPen(QPen(QColor(60, 60, 60), 1.5));
            p.drawLine(QPointF(3, 13), QPointF(6, 13));
            break;
        }
        case Glyph::del: {
            p.setPen(stroke(QColor(180, 30, 30), QColor(240, 50, 50), hot));
            p.drawLine(QPointF(4, 4), QPointF(12, 12));
            p.drawLine(QPointF(12, 4), QPointF(4, 12));
            break;
        }
    }
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_row_glyphs <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]) + "/";
    const struct {
        Glyph glyph;
        const char* name;
    } glyphs[] = {{Glyph::play, "btnPlay"}, {Glyph::edit, "btnEdit"}, {Glyph::del, "btnDel"}};
    for (const auto& g : glyphs) {
        if (!draw(g.glyph, false).save(folder + g.name + ".bmp", "BMP") ||
            !draw(g.glyph, true).save(folder + g.name + "_highl.bmp", "BMP")) {
            std::fprintf(stderr, "make_row_glyphs: cannot write %s\n", g.name);
            return 1;
        }
    }
    return 0;
}
