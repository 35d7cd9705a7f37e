/*
 * Carries out what the main window does with its video list rows. The constructor wires list
 * signals, popup actions and the core's copy callback. Each user action becomes a call on the
 * core, preceded by a question through the window's Ask, Inform or Choose helpers. Row captions
 * follow the library entry the core returns after an edit or rename. row_renaming_ marks an
 * in-place rename from RenameRow until the title changes or the editor closes, and copy_notice_
 * tells CopyDone whether the waiting window shows the copy.
 */
#include "video_row_actions.h"

#include <QAbstractItemDelegate>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <algorithm>

#include "frm_video_editor.h"
#include "frm_video_preview.h"
#include "frm_waiting.h"
#include "speed/config_store.h"
#include "speed/text_util.h"
#include "video_item_buttons.h"

namespace tarvospeed {

namespace {

// Asked before editing while the small player is visible: Yes stops playback, anything else
// cancels the edit.
constexpr const char* EDIT_STOPS_PLAYER =
    "编辑视频需要您停止正在播放的视频,\r\n点击\"是\"终止视频播放开始编辑,点击\"否\"取消编辑.";

QString q(const std::string& s) { return QString::fromStdString(s); }

// The extension with its dot, from the last dot of the file name, e.g. "clip.part.mp4" gives
// ".mp4"; a name without a dot gives "".
std::string extension_of(const std::string& path) {
    std::string name = file_name_of(path);
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? "" : name.substr(dot);
}

}  // namespace

TVideoRowActions::TVideoRowActions(TfrmVideoPreview& window, TSpeedCore& core)
    : w_(window), core_(core) {
    // Connect reaches into the window's list, menu actions and delegate, so these must exist
    // before this object is made.
    Connect();
}

void TVideoRowActions::Connect() {
    TVideoListView* list = w_.lswVideos;
    connect(list, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* row) { OpenRow(static_cast<TVideoRow*>(row)); });
    connect(list, &TVideoListView::RenameRequested, this, &TVideoRowActions::RenameRow);
    // itemChanged fires for every change of any row; only the title column of the row being
    // renamed ends a rename, and clearing row_renaming_ first keeps a further change from counting
    // as a second rename.
    connect(list, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* row, int column) {
        if (row == row_renaming_ && column == COL_TITLE) {
            row_renaming_ = nullptr;
            FinishRowRename(static_cast<TVideoRow*>(row), row->text(COL_TITLE));
        }
    });
    // Whether the edit was committed or cancelled, closing the editor resets the rename state and
    // makes the rows read-only again.
    connect(list->itemDelegate(), &QAbstractItemDelegate::closeEditor, this,
            [this] { EditorClosed(); });
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list, &QWidget::customContextMenuRequested, this, &TVideoRowActions::PopupMenu);
    connect(w_.mniVideoSelectAll, &QAction::triggered, list, &QTreeWidget::selectAll);
    connect(w_.mniVideoPlayList, &QAction::triggered, this, [this] { PlaySelected(); });
    connect(w_.mniVideoDeleteList, &QAction::triggered, this, [this] { DeleteVideos(); });
    connect(w_.mniVideoRename, &QAction::triggered, this, [this] {
        std::vector<TVideoRow*> rows = w_.lswVideos->SelectedRows();
        if (rows.size() == 1) RenameRow(rows.front());
    });
    connect(w_.mniCopyTo, &QAction::triggered, this, [this] { CopySelected(); });
    connect(w_.mniPlayAll, &QAction::triggered, this, [this] { PlayAll(); });
    // Single and multiple copies both report their end here; copy_notice_ tells the two apart.
    core_.OnCopyDone = [this](const std::vector<TCopyFailure>& failures) { CopyDone(failures); };
}

void TVideoRowActions::AddRow(const TViewRow& view, const QString& tag_name) {
    // The size comes from the library entry when there is one, else from the file on disk;
    // HasEntry records which.
    std::int64_t size = view.Video ? view.Video->Size : view.File->FileSize;
    auto* row = new TVideoRow(view.Title, view.Path(), view.Time(), size, view.Video != nullptr);
    w_.lswVideos->addTopLevelItem(row);
    auto* buttons = new TVideoItemButtons(row, tag_name);
    // Any tag other than play or edit deletes: the selection is narrowed to this row, since
    // DeleteVideos works on the selection.
    connect(buttons, &TVideoItemButtons::Clicked, this, [this](int tag, TVideoRow* r) {
        if (tag == BUTTON_PLAY) {
            PlayRow(r);
        } else if (tag == BUTTON_EDIT) {
            EditRow(r);
        } else {
            w_.lswVideos->clearSelection();
            w_.lswVideos->setCurrentItem(r);
            DeleteVideos();
        }
    });
    w_.lswVideos->setItemWidget(row, COL_BUTTONS, buttons);
}

std::string TVideoRowActions::TitleOf(const TVideoRow* row) const {
    // A row without a library entry, or whose entry is gone, gets UNNAMED_TITLE.
    if (TVideoItem* v = core_.Manager->Videos.FindByPath(row->Path())) return v->Title;
    return UNNAMED_TITLE;
}

void TVideoRowActions::OpenRow(TVideoRow* row) {
    if (!row) return;
    // A type without program, or no way to start one: the built-in player.
    if (core_.OpenWithDefaultProgram(row->Path()) != platform::DesktopOpen::opened &&
        w_.frmSmallPlayer)
        w_.frmSmallPlayer->PlayFile(row->Path(), row->Caption());
}

void TVideoRowActions::PlayRow(TVideoRow* row) {
    if (row && w_.frmSmallPlayer) w_.frmSmallPlayer->PlayFile(row->Path(), row->Caption());
}

void TVideoRowActions::PlayLines(const std::vector<TVideoRow*>& rows) {
    std::vector<std::string> lines;
    // One line per row as "path=title", e.g. "/v/a.mp4=Clip".
    for (const TVideoRow* row : rows) lines.push_back(row->Path() + "=" + TitleOf(row));
    if (!lines.empty() && w_.frmSmallPlayer) w_.frmSmallPlayer->PlayList(lines);
}

void TVideoRowActions::PlaySelected() { PlayLines(w_.lswVideos->SelectedRows()); }

void TVideoRowActions::PlayAll() {
    std::vector<TVideoRow*> rows = w_.lswVideos->Rows();
    if (rows.empty()) {
        w_.Inform("视频播放", "您播放的标签下还没有视频。");
        return;
    }
    PlayLines(rows);
}

void TVideoRowActions::EditRow(TVideoRow* row) {
    if (!row) return;
    TfrmSmallPlayer* player = w_.frmSmallPlayer;
    // Only a visible player triggers the question; No or closing the box leaves the video
    // unedited.
    if (player && player->isVisible()) {
        if (w_.Ask("塔沃加速器", EDIT_STOPS_PLAYER, QMessageBox::Yes | QMessageBox::No) !=
            QMessageBox::Yes)
            return;
        player->showNormal();
        player->raise();
        player->close();
    }
    const std::string path = row->Path();
    // A cancelled editor or a null entry from CommitEdit leaves the row as it was.
    if (!w_.frmVideoEditor->EditVideo(path, core_.Manager->Videos.FindByPath(path))) return;
    TVideoItem* entry = core_.CommitEdit(path, w_.frmVideoEditor->TakeNewEntry());
    if (!entry) return;
    // The row now has an entry, so a later failed rename restores the library title instead of
    // UNNAMED_TITLE.
    row->SetHasEntry();
    row->setText(COL_TITLE, q(entry->Title));
}

void TVideoRowActions::DeleteVideos() {
    std::vector<TVideoRow*> rows = w_.lswVideos->SelectedRows();
    if (rows.empty()) return;
    std::vector<std::string> paths;
    for (const TVideoRow* row : rows) paths.push_back(row->Path());
    // Inside a tag: Yes removes from the tag and deletes the files, No removes from the tag only,
    // Cancel does nothing; every selected row leaves the list either way.
    if (TVideoCategory* tag = w_.CurrentTag()) {
        QMessageBox::StandardButton answer = w_.Ask(
            HINT_CAPTION,
            QString(
                "将从\"%1\"标签中删除，同时也删除磁盘文件吗?\r\n删除请按\"是\", 否则请按\"否\"。")
                .arg(q(tag->Name)),
            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        if (answer != QMessageBox::Yes && answer != QMessageBox::No) return;
        core_.RemoveFromTag(paths, *tag, answer == QMessageBox::Yes);
        w_.RemoveRows(rows);
        return;
    }
    // Outside a tag, deleting means deleting from disk.
    if (w_.Ask(HINT_CAPTION, "确定从磁盘上删除吗？", QMessageBox::Yes | QMessageBox::No) !=
        QMessageBox::Yes)
        return;
    std::vector<std::string> deleted;
    core_.DeleteFromDisk(paths, false, &deleted);
    // A file that could not be deleted keeps its row.
    std::vector<TVideoRow*> gone;
    for (TVideoRow* row : rows)
        if (std::find(deleted.begin(), deleted.end(), row->Path()) != deleted.end())
            gone.push_back(row);
    w_.RemoveRows(gone);
}

void TVideoRowActions::RenameRow(TVideoRow* row) {
    if (!row) return;
    // This flag change fires itemChanged before row_renaming_ is set, so the handler ignores it.
    row->setFlags(row->flags() | Qt::ItemIsEditable);  // (a change the handler must not see)
    row_renaming_ = row;
    w_.lswVideos->editItem(row, COL_TITLE);
}

void TVideoRowActions::EditorClosed() {
    row_renaming_ = nullptr;
    // Every row loses the flag, not only the one renamed.
    for (TVideoRow* row : w_.lswVideos->Rows()) row->setFlags(row->flags() & ~Qt::ItemIsEditable);
}

bool TVideoRowActions::FinishRowRename(TVideoRow* row, const QString& text) {
    // Read before RenameVideo, which changes the library title.
    const QString old_caption = q(TitleOf(row));
    TVideoItem* entry = core_.RenameVideo(row->Path(), text.toStdString());
    // Blocks itemChanged so the setText calls below do not re-enter the rename handler.
    QSignalBlocker quiet(w_.lswVideos);
    if (!entry) {
        // Empty, or a file that is gone: the caption stays.
        row->setText(COL_TITLE, row->HasEntry() ? old_caption : QString(UNNAMED_TITLE));
        return false;
    }
    row->SetHasEntry();
    row->setText(COL_TITLE, q(entry->Title));
    return true;
}

void TVideoRowActions::CopySelected() {
    std::vector<TVideoRow*> rows = w_.lswVideos->SelectedRows();
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // One row: a save dialog proposes the desktop path, e.g. title "Clip" and "/v/a.mp4" give
    // ".../Clip.mp4" after CopyNameFromTitle; no waiting window is shown, so CopyDone only reports
    // failures.
    if (rows.size() == 1) {
        TVideoRow* row = rows.front();
        TVideoItem* entry = core_.Manager->Videos.FindByPath(row->Path());
        std::string name = entry ? CopyNameFromTitle(entry->Title) : UNNAMED_TITLE;
        QString target = w_.ChooseSaveFile("复制视频到 ...",
                                           desktop + "/" + q(name + extension_of(row->Path())));
        if (target.isEmpty()) return;
        copy_notice_ = false;
        core_.CopyFiles({{row->Path(), target.toStdString()}});
        return;
    }
    QString start = q(ReadLastSavePath());
    if (start.isEmpty()) start = desktop;
    std::string folder;
    // Loops until a folder passes FolderCheck or the dialog is cancelled; a refused folder is
    // reported and becomes the next start.
    for (;;) {
        QString chosen = w_.ChooseFolder("视频文件复制到 ...", start);
        if (chosen.isEmpty()) return;
        std::string message;
        if (FolderCheck(chosen.toStdString(), false, message)) {
            folder = with_slash(chosen.toStdString());
            break;
        }
        w_.Inform(HINT_CAPTION, q(message));
        start = chosen;
    }
    // The checked folder, with its trailing slash, becomes the next start.
    WriteLastSavePath(folder);
    std::vector<std::string> paths;
    for (const TVideoRow* row : rows) paths.push_back(row->Path());
    if (!core_.CopyFiles(CopiesInto(paths, folder))) return;  // an earlier copy still runs
    copy_notice_ = true;
    w_.frmWaiting->ShowUntilDone("正在复制文件,请稍候...", "文件复制完成！");
}

void TVideoRowActions::CopyDone(const std::vector<TCopyFailure>& failures) {
    if (copy_notice_) {
        copy_notice_ = false;
        if (failures.empty()) {
            w_.frmWaiting->Done();
            return;
        }
        // With failures, the waiting window is stopped and closed without its done message before
        // the list is shown.
        w_.frmWaiting->Timer1->stop();
        w_.frmWaiting->close();
    }
    if (failures.empty()) return;
    QString text = "以下视频没有复制成功:";
    for (const TCopyFailure& f : failures)
        text += "\r\n" + q(f.Source) + " -> " + q(f.Target) + " (" + q(f.Reason) + ")";
    w_.Inform(HINT_CAPTION, text);
}

void TVideoRowActions::PopupMenu(const QPoint& at) {
    TVideoListView* list = w_.lswVideos;
    // Rename needs exactly one selected row, play and delete at least one; copy stays enabled even
    // with nothing selected.
    const std::size_t selected = list->SelectedRows().size();
    w_.mniVideoRename->setEnabled(selected == 1);
    w_.mniVideoDeleteList->setEnabled(selected >= 1);
    w_.mniVideoPlayList->setEnabled(selected >= 1);
    w_.mniVideoSelectAll->setEnabled(list->topLevelItemCount() > 0);
    w_.mniCopyTo->setEnabled(true);
    w_.ppmVideoList->popup(list->viewport()->mapToGlobal(at));
}

}  // namespace tarvospeed
