/*
 * Tag tree widget that keeps each node's kind and tag index as item data under ROLE_STATE and
 * ROLE_TAG, which the static helpers read back. It accepts only video drags onto saved tag nodes.
 * The MIME format is checked on entry, the node under the cursor on each move, and dropEvent
 * checks both again and decodes the videos before emitting VideosDropped.
 */
#include "tag_tree_view.h"

#include <QDragEnterEvent>
#include <QDropEvent>

#include "speed/video_category.h"

namespace tarvospeed {

TTagTreeView::TTagTreeView(QWidget* parent) : QTreeWidget(parent) {
    setObjectName("trvSpecials");
    setHeaderHidden(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // Only tag nodes are editable (their flags say so): F2 renames a tag.
    setEditTriggers(QAbstractItemView::EditKeyPressed);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setStyleSheet("QTreeWidget { background: rgb(240, 240, 255); border: none; }");
}

int TTagTreeView::StateOf(const QTreeWidgetItem* node) {
    // For no node it gives -1, which matches no state index.
    return node ? node->data(0, ROLE_STATE).toInt() : -1;
}

int TTagTreeView::TagOf(const QTreeWidgetItem* node) {
    // For no node it gives 0, the same as a tag not yet saved.
    return node ? node->data(0, ROLE_TAG).toInt() : 0;
}

bool TTagTreeView::IsTag(const QTreeWidgetItem* node) { return StateOf(node) == TAG_STATE_INDEX; }

void TTagTreeView::dragEnterEvent(QDragEnterEvent* e) {
    // Entering checks only the format; dragMoveEvent checks the node under the cursor.
    if (e->mimeData()->hasFormat(VIDEO_DRAG_MIME))
        e->acceptProposedAction();
    else
        e->ignore();
}

void TTagTreeView::dragMoveEvent(QDragMoveEvent* e) {
    QTreeWidgetItem* node = itemAt(e->position().toPoint());
    // A new tag with index 0 takes no drop.
    if (e->mimeData()->hasFormat(VIDEO_DRAG_MIME) && IsTag(node) && TagOf(node) > 0)
        e->acceptProposedAction();
    else
        e->ignore();
}

void TTagTreeView::dropEvent(QDropEvent* e) {
    QTreeWidgetItem* node = itemAt(e->position().toPoint());
    TDraggedVideos videos = read_video_drag(e->mimeData());
    // An empty decoded list is refused too, so VideosDropped always carries at least one video.
    if (!IsTag(node) || TagOf(node) <= 0 || videos.empty()) {
        e->ignore();
        return;
    }
    e->acceptProposedAction();
    emit VideosDropped(node, videos);
}

}  // namespace tarvospeed
