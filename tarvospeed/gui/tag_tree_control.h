// TTagTreeControl: the main window's tag tree at work. It mirrors the core's
// tags below "我的标签", adds a tag ("添加新标签(&N)": an empty node named in
// place), renames one ("修改标签名称(&F)", F2), deletes one with its
// sub-tags ("删除标签(&D)", without asking), takes videos dropped on a tag,
// and opens the tree's popup menu for the node under the mouse. The core
// keeps the tree and saves "specials.xml"; this class keeps the nodes in step
// and tells the user what was refused through the window's seams.
//
// It works on the window's components (trvSpecials, nodeMyTags, ppmSpecials,
// ppmRefresh and their actions), which must exist when it is made; the
// window owns it (no Qt parent).
#pragma once

#include <QObject>
#include <QString>

#include "speed/speed_core.h"
#include "tag_tree_view.h"

namespace tarvospeed {

class TfrmVideoPreview;

class TTagTreeControl : public QObject {
  public:
    TTagTreeControl(TfrmVideoPreview& window, TSpeedCore& core);

    // Rebuilds the tag nodes from the core's tree, all expanded.
    void LoadTags();
    // The tag of the selected node, or null when that is no tag.
    TVideoCategory* CurrentTag() const;
    void NewTag();
    // The end of editing a tag node's text (`item` a tag, or a new node below
    // "我的标签" or a tag when `is_new`): an empty name or a sibling's is
    // refused with its message (a refused new node goes, a renamed one keeps
    // its name). true when the tag was added or renamed; a tree that could
    // not be saved is reported and kept.
    bool FinishTagEdit(QTreeWidgetItem* item, const QString& text, bool is_new);
    void DeleteTag(QTreeWidgetItem* item);
    // Videos dropped on a tag node join the tag ("videos.xml" saved). false
    // when the node is no tag.
    bool DropOnTag(QTreeWidgetItem* tag_node, const TDraggedVideos& videos);

  private:
    void Connect();
    void EditTag(QTreeWidgetItem* item);
    void EditorClosed();
    void PopupMenu(const QPoint& at);
    void TellNotSaved();

    TfrmVideoPreview& w_;
    TSpeedCore& core_;
    // Set while this class changes a node's text, which the tree then reports
    // like the user's edit.
    bool own_change_ = false;
    QTreeWidgetItem* tag_editing_ = nullptr;  // the node whose editor is open
};

}  // namespace tarvospeed
