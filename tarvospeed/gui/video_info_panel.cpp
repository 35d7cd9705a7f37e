/*
 * Floating frame that stacks a picture label over a description label and sizes itself to fit
 * them. ShowInfo places it by its right edge and top, or hides it when there is nothing to show.
 */
#include "video_info_panel.h"

#include <QFontMetrics>

namespace tarvospeed {

namespace {

constexpr int DEFAULT_WIDTH = 160;  // a panel without picture

}  // namespace

TVideoInfoPanel::TVideoInfoPanel(QWidget* parent) : QFrame(parent) {
    setObjectName("fpnVideoInfo");
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(255, 255, 210));
    setPalette(p);
    setFrameShape(QFrame::Box);
    imgGrab = new QLabel(this);
    imgGrab->setObjectName("imgGrab");
    mmoDescr = new QLabel(this);
    mmoDescr->setObjectName("mmoDescr");
    mmoDescr->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Hovering over the panel must not take the hover from the list.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

bool TVideoInfoPanel::ShowInfo(const QPixmap& picture, const QString& descr, int right, int top) {
    // A description of only whitespace counts as none.
    const QString text = descr.trimmed().isEmpty() ? QString() : descr;
    if (picture.isNull() && text.isEmpty()) {
        hide();
        return false;
    }
    imgGrab->setPixmap(picture);
    imgGrab->setGeometry(0, 0, picture.width(), picture.height());
    // The panel is as wide as the picture, or DEFAULT_WIDTH when there is no picture.
    const int width = picture.isNull() ? DEFAULT_WIDTH : picture.width();
    QStringList lines = text.isEmpty() ? QStringList() : text.split("\n");
    // Each line takes the font height plus 2, and 3 more are added overall: 3 lines in a 13-pixel
    // font give 3*15+3 = 48.
    const int descr_height =
        lines.isEmpty() ? 0 : static_cast<int>(lines.size()) * (fontMetrics().height() + 2) + 3;
    mmoDescr->setText(text);
    // The description starts below the picture; a null picture has height 0, so then the text
    // starts at the top.
    mmoDescr->setGeometry(0, picture.height(), width, descr_height);
    // The panel is aligned by its right edge: with right 500 and a 120-wide picture, its left edge
    // is at 380.
    setGeometry(right - width, top, width, picture.height() + descr_height);
    // raise keeps the panel above its sibling widgets.
    raise();
    show();
    return true;
}

}  // namespace tarvospeed
