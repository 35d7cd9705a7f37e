/*
 * Keeps the tag nodes under nodeMyTags in step with the core's category tree and turns the user's
 * tree edits into core calls. Each tag node carries its state and tag index as item data, and
 * index 0 marks a new node still being named. NewTag adds such a node and opens its editor. The
 * tree's itemChanged then reaches FinishTagEdit, which asks the core to add or rename and then
 * fixes the node up or removes it; EditorClosed removes a new node that was never named.
 * own_change_ and signal blockers keep the class's own changes from being taken for user edits.
 */
#include "tag_tree_control.h"

#include <QAbstractItemDelegate>
#include <QScopedValueRollback>
#include <QSignalBlocker>

#include "frm_video_preview.h"

namespace tarvospeed {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The tool tip copies the node's current text, and the editable flag lets F2 and editItem open an
// editor on it.
void make_tag_node(QTreeWidgetItem* node, int index) {
    node->setData(0, ROLE_STATE, TAG_STATE_INDEX);
    node->setData(0, ROLE_TAG, index);
    node->setToolTip(0, node->text(0));
    node->setFlags(node->flags() | Qt::ItemIsEditable);
}

// Recursively mirrors the core's children in their order; a child without Data gets index 0.
void add_tag_nodes(QTreeWidgetItem* parent, const TCategoryNode& node) {
    for (const auto& child : node.Children) {
        auto* item = new QTreeWidgetItem(parent, {q(child->Text)});
        make_tag_node(item, child->Data ? child->Data->Index : 0);
        add_tag_nodes(item, *child);
    }
}

}  // namespace

TTagTreeControl::TTagTreeControl(TfrmVideoPreview& window, TSpeedCore& core)
    : w_(window), core_(core) {
    Connect();
}

void TTagTreeControl::Connect() {
    TTagTreeView* tree = w_.trvSpecials;
    connect(
        tree, &TTagTreeView::VideosDropped, this,
        [this](QTreeWidgetItem* node, const TDraggedVideos& videos) { DropOnTag(node, videos); });
    // Each text change of a tag node ends an edit, and tag index 0 means the node is new.
    connect(tree, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int) {
        if (own_change_ || !TTagTreeView::IsTag(item)) return;
        FinishTagEdit(item, item->text(0), TTagTreeView::TagOf(item) == 0);
    });
    // closeEditor follows the commit on Enter, so by then a named node already holds a non-zero
    // index and EditorClosed keeps it.
    connect(tree->itemDelegate(), &QAbstractItemDelegate::closeEditor, this,
            [this] { EditorClosed(); });
    tree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tree, &QWidget::customContextMenuRequested, this, &TTagTreeControl::PopupMenu);
    connect(w_.mniNewSpecial, &QAction::triggered, this, [this] { NewTag(); });
    connect(w_.mniRenameSpecial, &QAction::triggered, this, [this] {
        if (QTreeWidgetItem* item = w_.trvSpecials->currentItem(); TTagTreeView::IsTag(item))
            EditTag(item);
    });
    connect(w_.mniDeleteSpecial, &QAction::triggered, this,
            [this] { DeleteTag(w_.trvSpecials->currentItem()); });
}

void TTagTreeControl::LoadTags() {
    TTagTreeView* tree = w_.trvSpecials;
    // The blocker keeps the rebuild from firing itemChanged or selection changes.
    QSignalBlocker quiet(tree);  // rebuilding is neither an edit nor a selection
    // The selection moves off a tag first, because every tag node is about to be deleted.
    if (TTagTreeView::IsTag(tree->currentItem())) tree->setCurrentItem(w_.nodeMyTags);
    // takeChildren detaches the nodes, and qDeleteAll frees them together with their subtrees.
    qDeleteAll(w_.nodeMyTags->takeChildren());
    add_tag_nodes(w_.nodeMyTags, core_.Manager->Categories.Root());
    tree->expandAll();
}

TVideoCategory* TTagTreeControl::CurrentTag() const {
    QTreeWidgetItem* item = w_.trvSpecials->currentItem();
    if (!TTagTreeView::IsTag(item)) return nullptr;
    return core_.Manager->Categories.FindByIndex(TTagTreeView::TagOf(item));
}

bool TTagTreeControl::DropOnTag(QTreeWidgetItem* tag_node, const TDraggedVideos& videos) {
    if (!TTagTreeView::IsTag(tag_node)) return false;
    TVideoCategory* tag = core_.Manager->Categories.FindByIndex(TTagTreeView::TagOf(tag_node));
    // The drop is refused when the core finds no tag for the node's index.
    if (!tag) return false;
    core_.AddToTag(videos, *tag);
    w_.trvSpecials->viewport()->update();
    return true;
}

void TTagTreeControl::NewTag() {
    TTagTreeView* tree = w_.trvSpecials;
    QTreeWidgetItem* parent = tree->currentItem();
    // Only "我的标签" or a tag can take a child. StateOf gives -1 with nothing selected, so that case
    // returns as well.
    if (TTagTreeView::StateOf(parent) < NODE_MY_TAGS) return;
    QTreeWidgetItem* node;
    {
        QSignalBlocker quiet(tree);  // selected without refilling the list
        // The node is created and marked while signals are blocked, so no itemChanged reaches
        // FinishTagEdit before the user types.
        node = new QTreeWidgetItem(parent, {""});
        make_tag_node(node, 0);  // 0: not yet a tag
        parent->setExpanded(true);
        tree->setCurrentItem(node);
    }
    EditTag(node);
}

void TTagTreeControl::EditTag(QTreeWidgetItem* item) {
    // The node is recorded before the editor opens, so EditorClosed knows which node to check.
    tag_editing_ = item;
    w_.trvSpecials->editItem(item);
}

void TTagTreeControl::EditorClosed() {
    // A new node whose edit was cancelled (or refused) goes.
    QTreeWidgetItem* node = tag_editing_;
    tag_editing_ = nullptr;
    // Only a node still at index 0 goes; a tag whose rename was cancelled stays.
    if (node && TTagTreeView::IsTag(node) && TTagTreeView::TagOf(node) == 0) {
        QSignalBlocker quiet(w_.trvSpecials);
        delete node;
    }
}

bool TTagTreeControl::FinishTagEdit(QTreeWidgetItem* item, const QString& text, bool is_new) {
    const QString name = text.trimmed();
    TVideoCategory* tag = nullptr;
    TTagEdit result;
    if (is_new) {
        QTreeWidgetItem* parent = item->parent();
        // A new node directly under "我的标签" passes 0 as its parent tag; under a tag, it passes that
        // tag's index.
        const int below = parent && parent != w_.nodeMyTags ? TTagTreeView::TagOf(parent) : 0;
        result = core_.AddTag(below, name.toStdString(), &tag);
    } else {
        result = core_.RenameTag(TTagTreeView::TagOf(item), name.toStdString());
        // The tag is looked up after the rename, so tag->Name holds the name the core kept.
        tag = core_.Manager->Categories.FindByIndex(TTagTreeView::TagOf(item));
    }
    // Any result other than saved or not_saved is a refusal: an empty name gets one message, and
    // any other refusal gets the message for a name already used.
    if (result != TTagEdit::saved && result != TTagEdit::not_saved) {
        w_.Inform(HINT_CAPTION, result == TTagEdit::empty_name
                                    ? QString("请输入有效的标签名,中文,字母均可")
                                    : QString("已经有个标签叫做\"%1\"了").arg(name));
        // own_change_ stays set while the text is restored, so the itemChanged this causes does
        // not come back here; the rollback resets it at the end of the scope.
        QScopedValueRollback<bool> own(own_change_, true);
        if (is_new) {
            // Cleared so that EditorClosed, which runs afterwards, does not delete the node a
            // second time.
            if (tag_editing_ == item) tag_editing_ = nullptr;
            delete item;
        } else if (tag) {
            item->setText(0, q(tag->Name));  // the old name stays
        }
        return false;
    }
    {
        QScopedValueRollback<bool> own(own_change_, true);
        // The node takes the core's name rather than the typed text, so "  a " shows as "a".
        item->setText(0, q(tag->Name));
        if (is_new) {
            // The node now stores the real index, so EditorClosed keeps it.
            make_tag_node(item, tag->Index);
            QSignalBlocker quiet(w_.trvSpecials);
            w_.trvSpecials->setCurrentItem(item);
        } else {
            item->setToolTip(0, q(tag->Name));
        }
    }
    // With not_saved the change stays in the tree, and only the file is reported.
    if (result == TTagEdit::not_saved) TellNotSaved();
    // The current item was set with signals blocked, so the video list is refilled here for the
    // new tag.
    if (is_new) w_.LoadVideos();
    return true;
}

void TTagTreeControl::DeleteTag(QTreeWidgetItem* item) {
    if (!TTagTreeView::IsTag(item)) return;
    const TTagEdit result = core_.DeleteTag(TTagTreeView::TagOf(item));
    // The node and its child nodes go whatever the core's result.
    delete item;
    if (result == TTagEdit::not_saved) TellNotSaved();
}

void TTagTreeControl::TellNotSaved() {
    w_.Inform(HINT_CAPTION, "无法保存 " + q(core_.SpecialsFile()));
}

void TTagTreeControl::PopupMenu(const QPoint& at) {
    TTagTreeView* tree = w_.trvSpecials;
    // A right-click selects the node under the mouse first.
    if (QTreeWidgetItem* node = tree->itemAt(at)) tree->setCurrentItem(node);
    QTreeWidgetItem* node = tree->currentItem();
    const QPoint global = tree->viewport()->mapToGlobal(at);
    // Empty space and the fixed nodes above "我的标签" get the refresh menu.
    if (TTagTreeView::StateOf(node) < NODE_MY_TAGS) {
        w_.ppmRefresh->popup(global);
        return;
    }
    const bool tag = TTagTreeView::IsTag(node);
    // Rename, delete and play-all show only on a tag, so on "我的标签" only adding remains.
    w_.mniDeleteSpecial->setVisible(tag);
    w_.mniRenameSpecial->setVisible(tag);
    w_.mniPlayAll->setVisible(tag);
    w_.ppmSpecials->popup(global);
}

}  // namespace tarvospeed
