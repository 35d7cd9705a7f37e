// The tag tree of the main window (trvSpecials): three fixed nodes ("近3天
// 下载的视频", "所有视频", "我的标签") and the user's tags below the third.
// Each node keeps its state index (0, 1, 2 for the fixed nodes, 3 for a tag)
// and a tag node its tag's index.
//
// Videos dragged from the list may be dropped on a tag node only.
#pragma once

#include <QTreeWidget>

#include "video_list_view.h"

namespace tarvospeed {

constexpr int ROLE_STATE = Qt::UserRole + 1;  // the node's state index
constexpr int ROLE_TAG = Qt::UserRole + 2;    // a tag node's tag index (0: not yet a tag)

class TTagTreeView : public QTreeWidget {
    Q_OBJECT
  public:
    explicit TTagTreeView(QWidget* parent = nullptr);

    static int StateOf(const QTreeWidgetItem* node);
    static int TagOf(const QTreeWidgetItem* node);
    static bool IsTag(const QTreeWidgetItem* node);

  signals:
    void VideosDropped(QTreeWidgetItem* tag_node, const TDraggedVideos& videos);

  protected:
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dropEvent(QDropEvent* e) override;
};

}  // namespace tarvospeed
