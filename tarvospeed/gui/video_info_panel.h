// fpnVideoInfo: the floating panel beside the hovered row of the video list:
// the video's thumbnail above its description, on a pale yellow ground.
#pragma once

#include <QFrame>
#include <QLabel>

namespace tarvospeed {

class TVideoInfoPanel : public QFrame {
    Q_OBJECT
  public:
    explicit TVideoInfoPanel(QWidget* parent);

    // Shows `picture` (none when null) and `descr` with the panel's right edge
    // at `right` and its top at `top` (the parent's coordinates). With neither
    // a picture nor a description the panel is hidden; false then.
    bool ShowInfo(const QPixmap& picture, const QString& descr, int right, int top);

    QLabel* imgGrab;
    QLabel* mmoDescr;
};

}  // namespace tarvospeed
