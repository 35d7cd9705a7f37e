// TVideoRowActions: what the main window does with the rows of its video
// list: the three row buttons (play, edit, delete), double-click, the list's
// popup menu ("全选(&A)", "播放(&P)", "删除(&D)", "改名(&R)", "复制到...(&C)"),
// renaming a caption in place, copies with their waiting window and report,
// and the tag's "播放". The core does the file and library work; this class
// asks the user through the window's seams and keeps the rows in step.
//
// It works on the window's components (lswVideos, ppmVideoList and its
// actions, frmVideoEditor, frmWaiting and the player), which must exist when
// it is made; the window owns it (no Qt parent).
#pragma once

#include <QObject>
#include <QString>
#include <string>
#include <vector>

#include "speed/speed_core.h"
#include "video_list_view.h"

namespace tarvospeed {

class TfrmVideoPreview;

class TVideoRowActions : public QObject {
  public:
    TVideoRowActions(TfrmVideoPreview& window, TSpeedCore& core);

    // A row for `view` with its three buttons; `tag_name` is the tag shown
    // ("" for the fixed nodes).
    void AddRow(const TViewRow& view, const QString& tag_name);
    void OpenRow(TVideoRow* row);  // double-click: the desktop's program, else the built-in player
    void PlayRow(TVideoRow* row);  // button 1
    void EditRow(TVideoRow* row);  // button 2
    void DeleteVideos();           // button 3 and "删除(&D)" on the selected rows
    void PlaySelected();           // "播放(&P)"
    void PlayAll();                // "播放" on a tag: every row of the list
    void CopySelected();           // "复制到...(&C)"
    void RenameRow(TVideoRow* row);
    bool FinishRowRename(TVideoRow* row, const QString& text);

  private:
    void Connect();
    void CopyDone(const std::vector<TCopyFailure>& failures);
    void EditorClosed();
    void PopupMenu(const QPoint& at);
    void PlayLines(const std::vector<TVideoRow*>& rows);
    std::string TitleOf(const TVideoRow* row) const;

    TfrmVideoPreview& w_;
    TSpeedCore& core_;
    TVideoRow* row_renaming_ = nullptr;
    bool copy_notice_ = false;  // the waiting window shows the copy
};

}  // namespace tarvospeed
