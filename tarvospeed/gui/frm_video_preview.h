// TfrmVideoPreview: the main window ("塔沃-视频加速器"): the tag tree
// trvSpecials on the left, the video list lswVideos on the right with the
// maker's help page brsMain in front of it until a node is picked, the toolbar
// tbrMain, the status bar ftbMain, the hover panel fpnVideoInfo, and the tray
// icon tryMain with the program's menu ppmMain. The 30-minute timer timClear
// deletes the ".part" files of the cache folder.
//
// The window is thin: every file, registry, process and pipe step is the
// core's (TSpeedCore); the window shows what the core has and calls it on the
// user's actions. Videos play with the desktop's program for their type
// (double-click) or in the built-in player TfrmSmallPlayer (the row's play
// button, "播放(&P)", the tag's "播放"), handed in by SetPlayer().
//
// The tag tree's actions are TTagTreeControl's and the list rows' actions
// TVideoRowActions'; the window lays the parts out, fills the list for the
// selected node, and answers the toolbar and the tray.
//
// Closing the window only hides it; mniExit ends the program. Questions,
// notices, the tray's balloon and file dialogs go through the seams below,
// which tests replace.
#pragma once

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <functional>
#include <memory>

#include "desktop_alert.h"
#include "frm_base.h"
#include "speed/speed_core.h"
#include "tag_tree_control.h"
#include "tag_tree_view.h"
#include "uFrmSmallPlayer.h"
#include "video_info_panel.h"
#include "video_item_buttons.h"
#include "video_list_view.h"
#include "video_row_actions.h"

namespace tarvospeed {

constexpr int CLEAR_PART_INTERVAL_MS = 1800000;
constexpr const char* TRAY_BALLOON_TITLE = "塔沃视频加速器";
constexpr const char* HINT_CAPTION = "塔沃提示";  // the window's notices and questions
// Fixed nodes of the tag tree, by state index.
constexpr int NODE_RECENT = 0, NODE_ALL = 1, NODE_MY_TAGS = 2;

class TfrmVideoPreview : public TfrmBase {
    Q_OBJECT
  public:
    explicit TfrmVideoPreview(TSpeedCore& core, QWidget* parent = nullptr);

    // The built-in player the play actions use (none: they do nothing).
    void SetPlayer(TfrmSmallPlayer* player) { frmSmallPlayer = player; }

    // Refills the list for the selected node; the status bar follows.
    void LoadVideos();
    // Rebuilds the tag nodes below "我的标签" from the core's tree.
    void LoadTags() { tags_->LoadTags(); }
    // The window shown in front with the tags reloaded from "specials.xml";
    // at the first opening the help page stays in front (no node selected),
    // at every later one "近3天下载的视频" is selected and its list shown.
    void ShowMainWindow();
    // The list of the selected node refilled and brought in front of the
    // help page.
    void ShowList();
    // "我的视频(&M)", the tray icon and the download alert: ShowMainWindow,
    // or only to the front when the window shows already.
    void OpenMyVideos();
    // The tray's "启动加速(&S)" / "停止加速(&S)".
    void ToggleAcceleration();
    // The start item's check, caption and image follow the core's state.
    void UpdateStartItem();

    // Row actions (TVideoRowActions).
    void OpenRow(TVideoRow* row) { rows_->OpenRow(row); }
    void PlayRow(TVideoRow* row) { rows_->PlayRow(row); }
    void EditRow(TVideoRow* row) { rows_->EditRow(row); }
    void DeleteVideos() { rows_->DeleteVideos(); }
    void PlaySelected() { rows_->PlaySelected(); }
    void CopySelected() { rows_->CopySelected(); }
    // "改名(&R)" and F2: edits the caption in place; FinishRowRename ends it.
    void RenameRow(TVideoRow* row) { rows_->RenameRow(row); }
    bool FinishRowRename(TVideoRow* row, const QString& text) {
        return rows_->FinishRowRename(row, text);
    }
    // The rows leave the list (the hover panel with them when it shows one).
    void RemoveRows(const std::vector<TVideoRow*>& rows);
    // A click on column 0, 1 or 2 of the list: the same column again flips
    // the direction; the first sort ever flips it too.
    void SortByColumn(int column);

    // Tag actions (TTagTreeControl).
    void PlayAll() { rows_->PlayAll(); }
    bool DropOnTag(QTreeWidgetItem* tag_node, const TDraggedVideos& videos) {
        return tags_->DropOnTag(tag_node, videos);
    }
    void NewTag() { tags_->NewTag(); }
    bool FinishTagEdit(QTreeWidgetItem* item, const QString& text, bool is_new) {
        return tags_->FinishTagEdit(item, text, is_new);
    }
    // "删除标签(&D)": the selected tag and its sub-tags, without asking.
    void DeleteTag(QTreeWidgetItem* item) { tags_->DeleteTag(item); }
    TVideoCategory* CurrentTag() const { return tags_->CurrentTag(); }

    // Toolbar and tray actions.
    void ShowSettings();  // "参数设置(&C)", "设置"
    void UploadVideos();  // "上传视频到Quorlen"
    void AskForUpdate();  // "在线升级(&U)"
    void OpenWebPage(const std::string& url);
    // The 30-minute clean-up: every ".part" file of the cache folder.
    void ClearPartFiles();
    // The hover panel for `row` (hidden for none or a plain cache file).
    void ShowVideoInfo(TVideoRow* row);

    // Seams: a question with its buttons, a notice, and the two file dialogs
    // (an empty answer is a cancel).
    std::function<QMessageBox::StandardButton(const QString& caption, const QString& text,
                                              QMessageBox::StandardButtons buttons)>
        Ask;
    std::function<void(const QString& caption, const QString& text)> Inform;
    std::function<QString(const QString& title, const QString& proposed)> ChooseSaveFile;
    std::function<QString(const QString& title, const QString& start)> ChooseFolder;
    // The tray's balloon with its title; false when the desktop shows no tray
    // (the window's own corner alert shows the notice then).
    std::function<bool(const QString& title, const QString& text)> ShowBalloon;

    TTagTreeView* trvSpecials;
    TVideoListView* lswVideos;
    QStackedWidget* pnlVideos;  // lswVideos and brsMain in one place
    class THelpPageView* brsMain;
    TVideoInfoPanel* fpnVideoInfo;
    QPushButton* btnRefresh;
    QToolBar* tbrMain;
    QToolButton *btnHelp, *btnConfig, *btnUpload;
    QLabel* pnlStatus0;
    QLabel* pnlStatus1;
    QSystemTrayIcon* tryMain;
    TDesktopAlert* alrtDesktop;
    QTimer* timClear;
    QMenu* ppmMain;
    QAction *mniStart, *mniMyVideo, *mniConfig, *mniUpdate, *mniQuorlenVideo, *mniHelp, *mniAbout,
        *mniExit;
    QMenu *ppmSpecials, *ppmRefresh;
    QAction *mniNewSpecial, *mniDeleteSpecial, *mniRenameSpecial, *mniPlayAll, *mniRefresh;
    QMenu* ppmVideoList;
    QAction *mniVideoSelectAll, *mniVideoPlayList, *mniVideoDeleteList, *mniVideoRename, *mniCopyTo;
    class TfrmSetting* frmSetting;
    class TfrmVideoEditor* frmVideoEditor;
    class TfrmAbout* frmAbout;
    class TfrmWaiting* frmWaiting;
    QPointer<TfrmSmallPlayer> frmSmallPlayer;
    QTreeWidgetItem *nodeRecent, *nodeAll, *nodeMyTags;

  signals:
    void ExitRequested();
    // The list was refilled.
    void VideosLoaded();

  protected:
    void closeEvent(QCloseEvent* e) override;

  private:
    void BuildPanels();
    void BuildToolbar();
    void BuildForms();
    void BuildMenus();
    void BuildTray();
    void ConnectWindow();
    void ConnectCore();
    void InstallSeams();
    // "近3天下载的视频" selected, its list filled afresh.
    void ShowRecent();
    void ShowAlert(const QString& header, const QString& text);

    TSpeedCore& core_;
    std::unique_ptr<TTagTreeControl> tags_;
    std::unique_ptr<TVideoRowActions> rows_;
    TVideoRow* hovered_ = nullptr;
    bool tree_initialised_ = false;  // the window was shown once
    bool sort_direction_ = true;
    int sort_column_ = -1;
};

}  // namespace tarvospeed
