/*
 * Builds and wires the main window. The constructor lays out the tag tree, the stacked list and
 * help page, the toolbar and the status labels, then creates the child dialogs, seams, menus and
 * tray. Only after that does it create the tag and row helpers and connect signals and core
 * callbacks. The tree's current node decides what LoadVideos puts in the list, and ShowRecent and
 * ShowList send every refill through it. hovered_ ties the hover panel to one row, so the panel is
 * dropped before rows are deleted. The core calls back through OnVideoReady and
 * OnLibrarySaveFailed, which ConnectCore assigns.
 */
#include "frm_video_preview.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "frm_about.h"
#include "frm_setting.h"
#include "frm_video_editor.h"
#include "frm_waiting.h"
#include "help_page_view.h"
#include "platform/self.h"
#include "program_icon.h"
#include "speed/text_util.h"

namespace tarvospeed {

namespace {

// Converts a core string to a QString, reading its bytes as UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Stores the node's fixed state index under ROLE_STATE; a null hint leaves no tooltip, and
// clearing ItemIsEditable keeps the fixed nodes from being edited in place.
QTreeWidgetItem* fixed_node(QTreeWidget* tree, const char* text, int state, const char* hint) {
    auto* node = new QTreeWidgetItem(tree, {text});
    node->setData(0, ROLE_STATE, state);
    if (hint) node->setToolTip(0, hint);
    node->setFlags(node->flags() & ~Qt::ItemIsEditable);
    return node;
}

// Sets the object name, which is how the probe's "trigger" command finds the action through
// findChild; a negative image leaves the imageIndex property unset.
QAction* add_item(QMenu* menu, const char* name, const char* text, int image) {
    QAction* a = menu->addAction(text);
    a->setObjectName(name);
    if (image >= 0) a->setProperty("imageIndex", image);
    return a;
}

}  // namespace

// LoadTags forwards to tags_, so it must stay below the creation of tags_ and rows_, which in turn
// come after every widget, menu and the tray exist.
TfrmVideoPreview::TfrmVideoPreview(TSpeedCore& core, QWidget* parent)
    : TfrmBase(parent), core_(core) {
    setObjectName("frmVideoPreview");
    setWindowTitle("塔沃-视频加速器");
    resize(800, 500);
    BuildPanels();
    BuildForms();
    InstallSeams();
    BuildMenus();
    BuildTray();
    tags_ = std::make_unique<TTagTreeControl>(*this, core_);
    rows_ = std::make_unique<TVideoRowActions>(*this, core_);
    ConnectWindow();
    ConnectCore();
    UpdateStartItem();
    LoadTags();
    // The help page opens in front of the list; it stays there until a node is picked or its load
    // fails.
    brsMain->Navigate(q(core_.Maker.HelpPage), q(core_.Folder()));
}

void TfrmVideoPreview::BuildPanels() {
    // Left: the caption bar with its refresh button above the tag tree.
    auto* pnlControl = new QWidget(this);
    pnlControl->setObjectName("pnlControl");
    auto* pnlCaption = new QWidget(pnlControl);
    pnlCaption->setObjectName("pnlCaption");
    auto* caption_row = new QHBoxLayout(pnlCaption);
    caption_row->setContentsMargins(0, 0, 0, 0);
    // Stretch 1 on the label pushes the refresh button to the right end of the caption row.
    caption_row->addWidget(new QLabel("   我的视频", pnlCaption), 1);
    btnRefresh = new QPushButton(" 刷新列表", pnlCaption);
    btnRefresh->setObjectName("btnRefresh");
    btnRefresh->setFlat(true);
    caption_row->addWidget(btnRefresh);
    trvSpecials = new TTagTreeView(pnlControl);
    auto* control_layout = new QVBoxLayout(pnlControl);
    control_layout->setContentsMargins(0, 0, 0, 0);
    control_layout->addWidget(pnlCaption);
    control_layout->addWidget(trvSpecials, 1);
    // Created in state order, so the three fixed nodes head the tree as recent, all, my tags.
    nodeRecent = fixed_node(trvSpecials, "近3天下载的视频", NODE_RECENT, nullptr);
    nodeAll = fixed_node(trvSpecials, "所有视频", NODE_ALL, "所有下载过的视频");
    nodeMyTags = fixed_node(trvSpecials, "我的标签", NODE_MY_TAGS, "我的所有标签");

    // Right: the list and the maker's help page in one place; the page is in
    // front until a tree node is picked (or it fails to load).
    pnlVideos = new QStackedWidget(this);
    pnlVideos->setObjectName("pnlVideos");
    lswVideos = new TVideoListView(pnlVideos);
    // The list's hint is kept but not shown: the hover panel speaks for a row.
    lswVideos->setAccessibleDescription("双击使用默认播放器播放");
    pnlVideos->addWidget(lswVideos);
    brsMain = new THelpPageView(pnlVideos);
    pnlVideos->addWidget(brsMain);
    pnlVideos->setCurrentWidget(brsMain);

    auto* split = new QSplitter(this);
    split->setObjectName("splVideo");
    split->addWidget(pnlControl);
    split->addWidget(pnlVideos);
    // Only the list side grows with the window; of the initial 800 pixels the tree gets 200.
    split->setStretchFactor(1, 1);
    split->setSizes({200, 600});

    // Must run before the layout below adds tbrMain, which it creates.
    BuildToolbar();
    pnlStatus0 = new QLabel(this);
    pnlStatus0->setObjectName("ftbMain0");
    pnlStatus1 = new QLabel(this);
    pnlStatus1->setObjectName("ftbMain1");
    auto* status = new QHBoxLayout;
    // Stretch factors 400 and 50 give the left label eight ninths of the spare width.
    status->addWidget(pnlStatus0, 400);
    status->addWidget(pnlStatus1, 50);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tbrMain);
    layout->addWidget(split, 1);
    layout->addLayout(status);
}

void TfrmVideoPreview::BuildToolbar() {
    tbrMain = new QToolBar(this);
    tbrMain->setObjectName("tbrMain");
    tbrMain->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    auto tool = [this](const char* name, const char* text, QStyle::StandardPixmap icon) {
        auto* b = new QToolButton(tbrMain);
        b->setObjectName(name);
        b->setText(text);
        b->setIcon(style()->standardIcon(icon));
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        b->setAutoRaise(true);
        return b;
    };
    btnHelp = tool("btnHelp", "帮助", QStyle::SP_DialogHelpButton);
    btnConfig = tool("btnConfig", "设置", QStyle::SP_FileDialogDetailedView);
    btnUpload = tool("btnUpload", "上传视频到Quorlen", QStyle::SP_ArrowUp);
    auto* spacer = new QWidget(tbrMain);
    spacer->setObjectName("spacer");
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    tbrMain->addWidget(btnHelp);
    tbrMain->addWidget(btnConfig);
    tbrMain->addWidget(spacer);  // keeps the upload button at the right end
    tbrMain->addWidget(btnUpload);
}

void TfrmVideoPreview::BuildForms() {
    fpnVideoInfo = new TVideoInfoPanel(this);
    alrtDesktop = new TDesktopAlert(this);
    frmSetting = new TfrmSetting(core_, platform::program_folder(), platform::program_path(), this);
    frmVideoEditor = new TfrmVideoEditor(core_, this);
    frmAbout = new TfrmAbout(q(core_.Maker.DownloadPage), ProgramVersion(), this);
    // frmAbout has this window as parent, so the Qt::Window flag makes it a separate top-level
    // window instead of a child drawn inside.
    frmAbout->setWindowFlags(frmAbout->windowFlags() | Qt::Window);
    frmWaiting = new TfrmWaiting(this);
    timClear = new QTimer(this);
    timClear->setObjectName("timClear");
    // The timer is started only in ConnectWindow, after its timeout is connected.
    timClear->setInterval(CLEAR_PART_INTERVAL_MS);
}

void TfrmVideoPreview::InstallSeams() {
    // Default seams, each a static Qt dialog modal to this window; they are plain members, so
    // anything may overwrite them after construction.
    Ask = [this](const QString& caption, const QString& text, QMessageBox::StandardButtons b) {
        return QMessageBox::question(this, caption, text, b);
    };
    Inform = [this](const QString& caption, const QString& text) {
        QMessageBox::information(this, caption, text);
    };
    ChooseSaveFile = [this](const QString& title, const QString& proposed) {
        return QFileDialog::getSaveFileName(this, title, proposed);
    };
    ChooseFolder = [this](const QString& title, const QString& start) {
        return QFileDialog::getExistingDirectory(this, title, start);
    };
    // tryMain does not exist yet when this is installed; the lambda reads it only when called. A
    // hidden icon, as when no tray was available in BuildTray, makes it return false.
    ShowBalloon = [this](const QString& title, const QString& text) {
        if (!tryMain->isVisible()) return false;
        tryMain->showMessage(title, text);
        return true;
    };
}

void TfrmVideoPreview::ConnectWindow() {
    // Any change of selection refills the list and brings it in front of the page.
    connect(trvSpecials, &QTreeWidget::itemSelectionChanged, this, [this] { ShowList(); });
    // The first click while the page is in front shows the list, even on the
    // node that is selected already.
    connect(trvSpecials, &QTreeWidget::itemClicked, this, [this] {
        if (pnlVideos->currentWidget() == brsMain) ShowList();
    });
    // A failed page that is still in front gives way to the recent list.
    connect(brsMain, &THelpPageView::LoadFailed, this, [this] {
        if (pnlVideos->currentWidget() == brsMain) ShowRecent();
    });
    // Links clicked in the page open in the desktop's browser, with the same failure notice as the
    // toolbar's help button.
    connect(brsMain, &THelpPageView::LinkOpened, this,
            [this](const QUrl& url) { OpenWebPage(url.toString().toStdString()); });
    // SortByColumn itself ignores sections outside COL_TITLE..COL_SIZE.
    connect(lswVideos->header(), &QHeaderView::sectionClicked, this,
            [this](int column) { SortByColumn(column); });
    connect(lswVideos, &TVideoListView::RowHovered, this, &TfrmVideoPreview::ShowVideoInfo);
    connect(lswVideos, &TVideoListView::HoverLeft, this, [this] { ShowVideoInfo(nullptr); });
    connect(btnRefresh, &QPushButton::clicked, this, [this] { LoadVideos(); });
    connect(btnHelp, &QToolButton::clicked, this, [this] { OpenWebPage(core_.Maker.HelpPage); });
    connect(btnConfig, &QToolButton::clicked, this, [this] { ShowSettings(); });
    connect(btnUpload, &QToolButton::clicked, this, [this] { UploadVideos(); });
    connect(alrtDesktop, &TDesktopAlert::Clicked, this, [this] { OpenMyVideos(); });

    // Coming back to the program brings a showing settings dialog to the front.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState st) {
        if (st == Qt::ApplicationActive && frmSetting->isVisible()) frmSetting->raise();
    });
    connect(timClear, &QTimer::timeout, this, [this] { ClearPartFiles(); });
    // The first clean-up runs one full interval after construction, not at once.
    timClear->start();
}

void TfrmVideoPreview::ConnectCore() {
    // When a download finishes, the recent node is reselected or reloaded and the list takes focus
    // only if this window is active. The top row becomes current, reflecting the sort that
    // LoadVideos has just applied, and then the alert shows.
    core_.OnVideoReady = [this](const std::string& header, const std::string& text, TVideoItem&) {
        ShowRecent();
        if (isVisible() && isActiveWindow()) lswVideos->setFocus();
        if (lswVideos->topLevelItemCount() > 0) lswVideos->setCurrentItem(lswVideos->Row(0));
        ShowAlert(q(header), q(text));
    };
    // Not modal: the change that failed to save is kept and saved with the next.
    core_.OnLibrarySaveFailed = [this](const std::string& text) {
        // Heap box deleted on close and opened with open(), so it is window-modal and the callback
        // returns at once instead of blocking in exec().
        auto* box =
            new QMessageBox(QMessageBox::Warning, HINT_CAPTION, q(text), QMessageBox::Ok, this);
        box->setObjectName("boxLibrarySave");
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    };
}

void TfrmVideoPreview::BuildMenus() {
    ppmSpecials = new QMenu(this);
    ppmSpecials->setObjectName("ppmSpecials");
    mniNewSpecial = add_item(ppmSpecials, "mniNewSpecial", "添加新标签(&N)", 1);
    mniDeleteSpecial = add_item(ppmSpecials, "mniDeleteSpecial", "删除标签(&D)", 3);
    mniRenameSpecial = add_item(ppmSpecials, "mniRenameSpecial", "修改标签名称(&F)", 4);
    mniPlayAll = add_item(ppmSpecials, "mniPlayAll", "播放", -1);
    ppmRefresh = new QMenu(this);
    ppmRefresh->setObjectName("ppmRefresh");
    mniRefresh = add_item(ppmRefresh, "mniRefresh", "刷新列表", -1);
    // Of these two menus, only the refresh item is connected here.
    connect(mniRefresh, &QAction::triggered, this, [this] { LoadVideos(); });

    ppmVideoList = new QMenu(this);
    ppmVideoList->setObjectName("ppmVideoList");
    mniVideoSelectAll = add_item(ppmVideoList, "mniVideoSelectAll", "全选(&A)", 15);
    mniVideoPlayList = add_item(ppmVideoList, "mniVideoPlayList", "播放(&P)", 5);
    mniVideoDeleteList = add_item(ppmVideoList, "mniVideoDeleteList", "删除(&D)", 3);
    mniVideoRename = add_item(ppmVideoList, "mniVideoRename", "改名(&R)", 4);
    mniCopyTo = add_item(ppmVideoList, "mniCopyTo", "复制到...(&C)", 16);
}

void TfrmVideoPreview::BuildTray() {
    ppmMain = new QMenu(this);
    ppmMain->setObjectName("ppmMain");
    mniStart = add_item(ppmMain, "mniStart", "启动加速(&S)", 5);
    // Checkable so the tray menu can show the state that UpdateStartItem sets.
    mniStart->setCheckable(true);
    mniMyVideo = add_item(ppmMain, "mniMyVideo", "我的视频(&M)", 2);
    mniConfig = add_item(ppmMain, "mniConfig", "参数设置(&C)", 11);
    mniUpdate = add_item(ppmMain, "mniUpdate", "在线升级(&U)", 10);
    mniQuorlenVideo = add_item(ppmMain, "mniQuorlenVideo", "Quorlen视频(&V)", 0);
    mniHelp = add_item(ppmMain, "mniHelp", "操作帮助(&H)", 7);
    mniAbout = add_item(ppmMain, "mniAbout", "关于产品(&A)", 9);
    mniExit = add_item(ppmMain, "mniExit", "退出(&X)", 8);
    connect(mniStart, &QAction::triggered, this, [this] { ToggleAcceleration(); });
    connect(mniMyVideo, &QAction::triggered, this, [this] { OpenMyVideos(); });
    connect(mniConfig, &QAction::triggered, this, [this] { ShowSettings(); });
    connect(mniUpdate, &QAction::triggered, this, [this] { AskForUpdate(); });
    connect(mniQuorlenVideo, &QAction::triggered, this,
            [this] { OpenWebPage(core_.Maker.VideoSite); });
    connect(mniHelp, &QAction::triggered, this, [this] { OpenWebPage(core_.Maker.HelpPage); });
    connect(mniAbout, &QAction::triggered, this, [this] {
        // A visible about box is left as it is, neither raised nor shown again.
        if (!frmAbout->isVisible()) frmAbout->show();
    });
    // The window only emits the request; ending the program is left to whoever is connected to it.
    connect(mniExit, &QAction::triggered, this, [this] { emit ExitRequested(); });

    tryMain = new QSystemTrayIcon(program_icon(), this);
    tryMain->setObjectName("tryMain");
    tryMain->setToolTip("Quorlen塔沃视频加速器");
    tryMain->setContextMenu(ppmMain);
    connect(tryMain, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Single and double clicks open the window; the context click shows ppmMain
                // instead.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    OpenMyVideos();
            });
    connect(tryMain, &QSystemTrayIcon::messageClicked, this, [this] { OpenMyVideos(); });
    // Without a tray the icon stays hidden, so ShowBalloon returns false and alerts use
    // alrtDesktop.
    if (QSystemTrayIcon::isSystemTrayAvailable()) tryMain->show();
}

void TfrmVideoPreview::UpdateStartItem() {
    // Reads the core rather than the action's check, so a start or stop done elsewhere shows once
    // this is called.
    bool on = core_.Accelerating();
    mniStart->setChecked(on);
    mniStart->setText(on ? "停止加速(&S)" : "启动加速(&S)");
    mniStart->setProperty("imageIndex", on ? 6 : 5);
    mniStart->setIcon(style()->standardIcon(on ? QStyle::SP_MediaStop : QStyle::SP_MediaPlay));
}

void TfrmVideoPreview::ToggleAcceleration() {
    // The action toggles its own check before this runs; the core follows it.
    if (core_.Accelerating())
        core_.StopAcceleration();
    else
        core_.StartAcceleration();
    // Reading the core back means the item shows the state actually reached, not just the one
    // asked for.
    UpdateStartItem();
}

void TfrmVideoPreview::ShowRecent() {
    // Making the node current when it is not yet selected fires itemSelectionChanged, which
    // refills the list through ShowList. Only a node that is both current and selected needs the
    // direct call.
    if (trvSpecials->currentItem() != nodeRecent || !nodeRecent->isSelected())
        trvSpecials->setCurrentItem(nodeRecent);
    else
        ShowList();  // selecting it again would not reload it
}

void TfrmVideoPreview::ShowList() {
    LoadVideos();
    pnlVideos->setCurrentWidget(lswVideos);
}

void TfrmVideoPreview::ShowMainWindow() {
    // The tags as the file has them now; a damaged file keeps those we have.
    core_.Manager->Categories.LoadFromXml(core_.SpecialsFile());
    LoadTags();
    // The blocker clears the selection without itemSelectionChanged, which would otherwise swap
    // the page for the list.
    if (tree_initialised_ || pnlVideos->currentWidget() != brsMain) {
        ShowRecent();
    } else {
        QSignalBlocker quiet(trvSpecials);  // no node: the page stays in front
        trvSpecials->setCurrentItem(nullptr);
    }
    tree_initialised_ = true;
    show();
    raise();
    activateWindow();
}

void TfrmVideoPreview::OpenMyVideos() {
    // A hidden window takes the full ShowMainWindow path, with tags reloaded; a visible one is
    // only restored from minimised and brought up.
    if (!isVisible()) {
        ShowMainWindow();
    } else {
        if (isMinimized()) showNormal();
        activateWindow();
        raise();
    }
    if (frmSetting->isVisible()) frmSetting->raise();
}

void TfrmVideoPreview::LoadVideos() {
    // The hover panel goes first, since clear() deletes the row that hovered_ may point at.
    ShowVideoInfo(nullptr);
    lswVideos->clear();  // the rows' buttons go with them
    QTreeWidgetItem* node = trvSpecials->currentItem();
    int state = TTagTreeView::StateOf(node);
    const TViewList* rows = nullptr;
    TVideoCategory* tag = CurrentTag();
    // CurrentTag is checked first; without one, the fixed node's state picks all or recent. The
    // "my tags" node or no node leaves rows null, so the list stays empty and the status labels
    // keep their old text.
    if (tag) {
        rows = &core_.Manager->TagVideos(*tag);
    } else if (state == NODE_ALL) {
        rows = &core_.Manager->AllVideos();
    } else if (state == NODE_RECENT) {
        rows = &core_.Manager->RecentVideos();
    }
    if (rows) {
        // Every row gets the tag's name, or an empty string outside a tag.
        const QString tag_name = tag ? q(tag->Name) : QString();
        for (const TViewRow& row : *rows) rows_->AddRow(row, tag_name);
        // Traced through SortByColumn: with no sort yet, or the last sort by time, true flips to
        // false and the list sorts descending. After a click on another column, the direction
        // stays true and the list sorts ascending.
        sort_direction_ = true;
        SortByColumn(COL_TIME);
        // Bytes over 1048576 (1024 × 1024) gives megabytes; 3145728 free bytes becomes 3.0 before
        // format_number gets 2 digits.
        double free_mb = static_cast<double>(core_.Manager->CacheFreeBytes()) / 1048576.0;
        double used_mb = static_cast<double>(core_.Manager->ScannedSize()) / 1048576.0;
        pnlStatus0->setText(
            QString("当前所有视频占用的空间: %1 M").arg(q(format_number(used_mb, 2))));
        pnlStatus1->setText(QString("当前磁盘剩余空间: %1 M").arg(q(format_number(free_mb, 2))));
    }
    // Emitted even when no rows were added; the test probe rewrites rows.txt on it.
    emit VideosLoaded();
}

void TfrmVideoPreview::SortByColumn(int column) {
    if (column < COL_TITLE || column > COL_SIZE) return;
    // Example: a first click on column 1 flips true to false (descending); the same column again
    // gives ascending; then column 0 keeps ascending.
    if (sort_column_ < 0 || sort_column_ == column) sort_direction_ = !sort_direction_;
    sort_column_ = column;
    // The rows' own order for the column; the opposite direction reverses it.
    lswVideos->sortItems(column, sort_direction_ ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void TfrmVideoPreview::RemoveRows(const std::vector<TVideoRow*>& rows) {
    // The panel is hidden first, which also nulls hovered_, so no pointer to a deleted row
    // remains.
    if (std::find(rows.begin(), rows.end(), hovered_) != rows.end()) ShowVideoInfo(nullptr);
    for (TVideoRow* row : rows) delete row;  // its buttons with it
}

void TfrmVideoPreview::ShowVideoInfo(TVideoRow* row) {
    // Skips only a repeat: null when it is already null, or the same row while its panel still
    // shows. The same row with a hidden panel is shown again.
    if (row == hovered_ && (row == nullptr || fpnVideoInfo->isVisible())) return;
    hovered_ = row;
    // The row's path is looked up in the core's videos; a row without an entry, or no row, hides
    // the panel.
    TVideoItem* entry = row ? core_.Manager->Videos.FindByPath(row->Path()) : nullptr;
    if (!entry) {
        fpnVideoInfo->hide();
        return;
    }
    QPixmap picture(q(core_.Manager->FindThumbnail(*entry)));
    QString descr = q(entry->Descr).replace("\r\n", "\n");
    // The row rect is relative to the viewport, so it is mapped up to window coordinates. The
    // list's own left x is what goes in as `right`, and the top is one pixel below the row's.
    QRect rect = lswVideos->visualItemRect(row);
    QPoint top_left = lswVideos->viewport()->mapTo(this, rect.topLeft());
    int right = lswVideos->mapTo(this, QPoint(0, 0)).x();
    fpnVideoInfo->ShowInfo(picture, descr, right, top_left.y() + 1);
}

void TfrmVideoPreview::ClearPartFiles() { core_.ClearPartFiles(); }

void TfrmVideoPreview::ShowSettings() {
    if (frmSetting->isVisible()) {
        frmSetting->raise();
        return;
    }
    frmSetting->ShowSettings();
    // Only an accepted dialog refreshes the start item and the list; a cancel leaves both as they
    // were.
    if (frmSetting->exec() == QDialog::Accepted) {
        UpdateStartItem();
        LoadVideos();
    }
}

void TfrmVideoPreview::UploadVideos() {
    const std::string tool = FindUploadTool(core_.Maker);
    // Falls back to the upload page when no tool is found or starting it returns nonzero.
    if (!tool.empty() && StartUploadTool(tool) == 0) return;
    OpenWebPage(core_.Maker.UploadPage);
}

void TfrmVideoPreview::AskForUpdate() {
    // The notice appears only when AskUpdater returns false.
    if (!AskUpdater()) Inform("在线更新", "目前没有可用更新，请以后再试！");
}

void TfrmVideoPreview::OpenWebPage(const std::string& url) {
    // The qualified call reaches the free function that this member hides; a nonzero return is
    // failure, and an empty url gets its own message.
    if (tarvospeed::OpenWebPage(url) != 0)
        Inform(HINT_CAPTION, url.empty() ? QString("没有设置网页地址") : "无法打开网页 " + q(url));
}

void TfrmVideoPreview::ShowAlert(const QString& header, const QString& text) {
    // The desktop's own notice through the tray, under the tray's title; without
    // a tray, ours.
    QString message = header + text;
    message.replace("\r\n", "\n");
    // The balloon gets header and text joined under a fixed title, while the fallback alert keeps
    // them apart.
    if (!ShowBalloon(TRAY_BALLOON_TITLE, message)) alrtDesktop->ShowAlert(header, text);
}

void TfrmVideoPreview::closeEvent(QCloseEvent* e) {
    hide();
    // Ignoring the event keeps the window object alive and hidden, so the tray can show it again.
    e->ignore();
}

}  // namespace tarvospeed
