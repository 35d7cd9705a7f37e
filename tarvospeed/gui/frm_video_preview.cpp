#include "frm_video_preview.h"

#include <QAbstractItemDelegate>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStandardPaths>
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
#include "speed/config_store.h"
#include "speed/text_util.h"

namespace tarvospeed {

namespace {

constexpr const char* HINT_CAPTION = "塔沃提示";
constexpr const char* EDIT_STOPS_PLAYER =
    "编辑视频需要您停止正在播放的视频,\r\n点击\"是\"终止视频播放开始编辑,点击\"否\"取消编辑.";

QString q(const std::string& s) { return QString::fromStdString(s); }

QTreeWidgetItem* fixed_node(QTreeWidget* tree, const char* text, int state, const char* hint) {
    auto* node = new QTreeWidgetItem(tree, {text});
    node->setData(0, ROLE_STATE, state);
    if (hint) node->setToolTip(0, hint);
    node->setFlags(node->flags() & ~Qt::ItemIsEditable);
    return node;
}

void make_tag_node(QTreeWidgetItem* node, int index) {
    node->setData(0, ROLE_STATE, TAG_STATE_INDEX);
    node->setData(0, ROLE_TAG, index);
    node->setToolTip(0, node->text(0));
    node->setFlags(node->flags() | Qt::ItemIsEditable);
}

void add_tag_nodes(QTreeWidgetItem* parent, const TCategoryNode& node) {
    for (const auto& child : node.Children) {
        auto* item = new QTreeWidgetItem(parent, {q(child->Text)});
        make_tag_node(item, child->Data ? child->Data->Index : 0);
        add_tag_nodes(item, *child);
    }
}

QAction* add_item(QMenu* menu, const char* name, const char* text, int image) {
    QAction* a = menu->addAction(text);
    a->setObjectName(name);
    if (image >= 0) a->setProperty("imageIndex", image);
    return a;
}

std::string extension_of(const std::string& path) {
    std::string name = file_name_of(path);
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? "" : name.substr(dot);
}

}  // namespace

TfrmVideoPreview::TfrmVideoPreview(TSpeedCore& core, QWidget* parent)
    : TfrmBase(parent), core_(core) {
    setObjectName("frmVideoPreview");
    setWindowTitle("塔沃-视频加速器");
    resize(800, 500);

    // Left: the caption bar with its refresh button above the tag tree.
    auto* pnlControl = new QWidget(this);
    pnlControl->setObjectName("pnlControl");
    auto* pnlCaption = new QWidget(pnlControl);
    pnlCaption->setObjectName("pnlCaption");
    auto* caption_row = new QHBoxLayout(pnlCaption);
    caption_row->setContentsMargins(0, 0, 0, 0);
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
    split->setStretchFactor(1, 1);
    split->setSizes({200, 600});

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

    pnlStatus0 = new QLabel(this);
    pnlStatus0->setObjectName("ftbMain0");
    pnlStatus1 = new QLabel(this);
    pnlStatus1->setObjectName("ftbMain1");
    auto* status = new QHBoxLayout;
    status->addWidget(pnlStatus0, 400);
    status->addWidget(pnlStatus1, 50);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tbrMain);
    layout->addWidget(split, 1);
    layout->addLayout(status);

    fpnVideoInfo = new TVideoInfoPanel(this);
    alrtDesktop = new TDesktopAlert(this);
    frmSetting = new TfrmSetting(core_, platform::program_folder(), platform::program_path(), this);
    frmVideoEditor = new TfrmVideoEditor(core_, this);
    frmAbout = new TfrmAbout(q(core_.Maker.DownloadPage), ProgramVersion(), this);
    frmAbout->setWindowFlags(frmAbout->windowFlags() | Qt::Window);
    frmWaiting = new TfrmWaiting(this);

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
    ShowBalloon = [this](const QString& title, const QString& text) {
        if (!tryMain->isVisible()) return false;
        tryMain->showMessage(title, text);
        return true;
    };

    BuildMenus();
    BuildTray();

    connect(trvSpecials, &QTreeWidget::itemSelectionChanged, this, [this] { ShowList(); });
    // The first click while the page is in front shows the list, even on the
    // node that is selected already.
    connect(trvSpecials, &QTreeWidget::itemClicked, this, [this] {
        if (pnlVideos->currentWidget() == brsMain) ShowList();
    });
    connect(brsMain, &THelpPageView::LoadFailed, this, [this] {
        if (pnlVideos->currentWidget() == brsMain) ShowRecent();
    });
    connect(brsMain, &THelpPageView::LinkOpened, this,
            [this](const QUrl& url) { OpenWebPage(url.toString().toStdString()); });
    connect(
        trvSpecials, &TTagTreeView::VideosDropped, this,
        [this](QTreeWidgetItem* node, const TDraggedVideos& videos) { DropOnTag(node, videos); });
    connect(trvSpecials, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int) {
        if (editing_tag_ || !TTagTreeView::IsTag(item)) return;
        FinishTagEdit(item, item->text(0), TTagTreeView::TagOf(item) == 0);
    });
    connect(trvSpecials->itemDelegate(), &QAbstractItemDelegate::closeEditor, this,
            [this] { TreeEditorClosed(); });
    connect(lswVideos->header(), &QHeaderView::sectionClicked, this,
            [this](int column) { SortByColumn(column); });
    connect(lswVideos, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* row) { OpenRow(static_cast<TVideoRow*>(row)); });
    connect(lswVideos, &TVideoListView::RenameRequested, this, &TfrmVideoPreview::RenameRow);
    connect(lswVideos, &TVideoListView::RowHovered, this, &TfrmVideoPreview::ShowVideoInfo);
    connect(lswVideos, &TVideoListView::HoverLeft, this, [this] { ShowVideoInfo(nullptr); });
    connect(lswVideos, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* row, int column) {
        if (row == row_renaming_ && column == COL_TITLE) {
            row_renaming_ = nullptr;
            FinishRowRename(static_cast<TVideoRow*>(row), row->text(COL_TITLE));
        }
    });
    connect(lswVideos->itemDelegate(), &QAbstractItemDelegate::closeEditor, this,
            [this] { RowEditorClosed(); });
    connect(btnRefresh, &QPushButton::clicked, this, [this] { LoadVideos(); });
    connect(btnHelp, &QToolButton::clicked, this, [this] { OpenWebPage(core_.Maker.HelpPage); });
    connect(btnConfig, &QToolButton::clicked, this, [this] { ShowSettings(); });
    connect(btnUpload, &QToolButton::clicked, this, [this] { UploadVideos(); });
    connect(alrtDesktop, &TDesktopAlert::Clicked, this, [this] { OpenMyVideos(); });

    // Coming back to the program brings a showing settings dialog to the front.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState st) {
        if (st == Qt::ApplicationActive && frmSetting->isVisible()) frmSetting->raise();
    });

    timClear = new QTimer(this);
    timClear->setObjectName("timClear");
    timClear->setInterval(CLEAR_PART_INTERVAL_MS);
    connect(timClear, &QTimer::timeout, this, [this] { ClearPartFiles(); });
    timClear->start();

    core_.OnVideoReady = [this](const std::string& header, const std::string& text, TVideoItem&) {
        ShowRecent();
        if (isVisible() && isActiveWindow()) lswVideos->setFocus();
        if (lswVideos->topLevelItemCount() > 0) lswVideos->setCurrentItem(lswVideos->Row(0));
        ShowAlert(q(header), q(text));
    };
    core_.OnCopyDone = [this](const std::vector<TCopyFailure>& failures) { CopyDone(failures); };
    // Not modal: the change that failed to save is kept and saved with the next.
    core_.OnLibrarySaveFailed = [this](const std::string& text) {
        auto* box =
            new QMessageBox(QMessageBox::Warning, "塔沃提示", q(text), QMessageBox::Ok, this);
        box->setObjectName("boxLibrarySave");
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    };

    UpdateStartItem();
    LoadTags();
    brsMain->Navigate(q(core_.Maker.HelpPage), q(core_.Folder()));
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
    trvSpecials->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(trvSpecials, &QWidget::customContextMenuRequested, this,
            &TfrmVideoPreview::PopupTreeMenu);
    connect(mniNewSpecial, &QAction::triggered, this, [this] { NewTag(); });
    connect(mniRenameSpecial, &QAction::triggered, this, [this] {
        if (QTreeWidgetItem* item = trvSpecials->currentItem(); TTagTreeView::IsTag(item)) {
            tag_editing_ = item;
            trvSpecials->editItem(item);
        }
    });
    connect(mniDeleteSpecial, &QAction::triggered, this,
            [this] { DeleteTag(trvSpecials->currentItem()); });
    connect(mniPlayAll, &QAction::triggered, this, [this] { PlayAll(); });
    connect(mniRefresh, &QAction::triggered, this, [this] { LoadVideos(); });

    ppmVideoList = new QMenu(this);
    ppmVideoList->setObjectName("ppmVideoList");
    mniVideoSelectAll = add_item(ppmVideoList, "mniVideoSelectAll", "全选(&A)", 15);
    mniVideoPlayList = add_item(ppmVideoList, "mniVideoPlayList", "播放(&P)", 5);
    mniVideoDeleteList = add_item(ppmVideoList, "mniVideoDeleteList", "删除(&D)", 3);
    mniVideoRename = add_item(ppmVideoList, "mniVideoRename", "改名(&R)", 4);
    mniCopyTo = add_item(ppmVideoList, "mniCopyTo", "复制到...(&C)", 16);
    lswVideos->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(lswVideos, &QWidget::customContextMenuRequested, this,
            &TfrmVideoPreview::PopupListMenu);
    connect(mniVideoSelectAll, &QAction::triggered, lswVideos, &QTreeWidget::selectAll);
    connect(mniVideoPlayList, &QAction::triggered, this, [this] { PlaySelected(); });
    connect(mniVideoDeleteList, &QAction::triggered, this, [this] { DeleteVideos(); });
    connect(mniVideoRename, &QAction::triggered, this, [this] {
        std::vector<TVideoRow*> rows = lswVideos->SelectedRows();
        if (rows.size() == 1) RenameRow(rows.front());
    });
    connect(mniCopyTo, &QAction::triggered, this, [this] { CopySelected(); });
}

void TfrmVideoPreview::BuildTray() {
    ppmMain = new QMenu(this);
    ppmMain->setObjectName("ppmMain");
    mniStart = add_item(ppmMain, "mniStart", "启动加速(&S)", 5);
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
        if (!frmAbout->isVisible()) frmAbout->show();
    });
    connect(mniExit, &QAction::triggered, this, [this] { emit ExitRequested(); });

    tryMain = new QSystemTrayIcon(program_icon(), this);
    tryMain->setObjectName("tryMain");
    tryMain->setToolTip("Quorlen塔沃视频加速器");
    tryMain->setContextMenu(ppmMain);
    connect(tryMain, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    OpenMyVideos();
            });
    connect(tryMain, &QSystemTrayIcon::messageClicked, this, [this] { OpenMyVideos(); });
    if (QSystemTrayIcon::isSystemTrayAvailable()) tryMain->show();
}

void TfrmVideoPreview::UpdateStartItem() {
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
    UpdateStartItem();
}

void TfrmVideoPreview::LoadTags() {
    QSignalBlocker quiet(trvSpecials);  // rebuilding is neither an edit nor a selection
    bool was_tag = TTagTreeView::IsTag(trvSpecials->currentItem());
    if (was_tag) trvSpecials->setCurrentItem(nodeMyTags);
    qDeleteAll(nodeMyTags->takeChildren());
    add_tag_nodes(nodeMyTags, core_.Manager->Categories.Root());
    trvSpecials->expandAll();
}

void TfrmVideoPreview::ShowRecent() {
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
    if (!isVisible()) {
        ShowMainWindow();
    } else {
        if (isMinimized()) showNormal();
        activateWindow();
        raise();
    }
    if (frmSetting->isVisible()) frmSetting->raise();
}

TVideoCategory* TfrmVideoPreview::CurrentTag() const {
    QTreeWidgetItem* item = trvSpecials->currentItem();
    if (!TTagTreeView::IsTag(item)) return nullptr;
    return core_.Manager->Categories.FindByIndex(TTagTreeView::TagOf(item));
}

void TfrmVideoPreview::AddRow(const TViewRow& view, const QString& tag_name) {
    std::int64_t size = view.Video ? view.Video->Size : view.File->FileSize;
    auto* row = new TVideoRow(view.Title, view.Path(), view.Time(), size, view.Video != nullptr);
    lswVideos->addTopLevelItem(row);
    auto* buttons = new TVideoItemButtons(row, tag_name);
    connect(buttons, &TVideoItemButtons::Clicked, this, [this](int tag, TVideoRow* r) {
        if (tag == BUTTON_PLAY) {
            PlayRow(r);
        } else if (tag == BUTTON_EDIT) {
            EditRow(r);
        } else {
            lswVideos->clearSelection();
            lswVideos->setCurrentItem(r);
            DeleteVideos();
        }
    });
    lswVideos->setItemWidget(row, COL_BUTTONS, buttons);
}

void TfrmVideoPreview::LoadVideos() {
    ShowVideoInfo(nullptr);
    lswVideos->clear();  // the rows' buttons go with them
    QTreeWidgetItem* node = trvSpecials->currentItem();
    int state = TTagTreeView::StateOf(node);
    const TViewList* rows = nullptr;
    TVideoCategory* tag = CurrentTag();
    if (tag) {
        rows = &core_.Manager->TagVideos(*tag);
    } else if (state == NODE_ALL) {
        rows = &core_.Manager->AllVideos();
    } else if (state == NODE_RECENT) {
        rows = &core_.Manager->RecentVideos();
    }
    if (rows) {
        const QString tag_name = tag ? q(tag->Name) : QString();
        for (const TViewRow& row : *rows) AddRow(row, tag_name);
        sort_direction_ = true;
        SortByColumn(COL_TIME);
        double free_mb = static_cast<double>(core_.Manager->CacheFreeBytes()) / 1048576.0;
        double used_mb = static_cast<double>(core_.Manager->ScannedSize()) / 1048576.0;
        pnlStatus0->setText(
            QString("当前所有视频占用的空间: %1 M").arg(q(format_number(used_mb, 2))));
        pnlStatus1->setText(QString("当前磁盘剩余空间: %1 M").arg(q(format_number(free_mb, 2))));
    }
    emit VideosLoaded();
}

void TfrmVideoPreview::SortByColumn(int column) {
    if (column < COL_TITLE || column > COL_SIZE) return;
    if (sort_column_ < 0 || sort_column_ == column) sort_direction_ = !sort_direction_;
    sort_column_ = column;
    // The rows' own order for the column; the opposite direction reverses it.
    lswVideos->sortItems(column, sort_direction_ ? Qt::AscendingOrder : Qt::DescendingOrder);
}

std::string TfrmVideoPreview::TitleOf(const TVideoRow* row) const {
    if (TVideoItem* v = core_.Manager->Videos.FindByPath(row->Path())) return v->Title;
    return UNNAMED_TITLE;
}

void TfrmVideoPreview::OpenRow(TVideoRow* row) {
    if (!row) return;
    // A type without program, or no way to start one: the built-in player.
    if (core_.OpenWithDefaultProgram(row->Path()) != platform::DesktopOpen::opened &&
        frmSmallPlayer)
        frmSmallPlayer->PlayFile(row->Path(), row->Caption());
}

void TfrmVideoPreview::PlayRow(TVideoRow* row) {
    if (row && frmSmallPlayer) frmSmallPlayer->PlayFile(row->Path(), row->Caption());
}

void TfrmVideoPreview::PlayLines(const std::vector<TVideoRow*>& rows) {
    std::vector<std::string> lines;
    for (const TVideoRow* row : rows) lines.push_back(row->Path() + "=" + TitleOf(row));
    if (!lines.empty() && frmSmallPlayer) frmSmallPlayer->PlayList(lines);
}

void TfrmVideoPreview::PlaySelected() { PlayLines(lswVideos->SelectedRows()); }

void TfrmVideoPreview::PlayAll() {
    std::vector<TVideoRow*> rows = lswVideos->Rows();
    if (rows.empty()) {
        Inform("视频播放", "您播放的标签下还没有视频。");
        return;
    }
    PlayLines(rows);
}

void TfrmVideoPreview::EditRow(TVideoRow* row) {
    if (!row) return;
    if (frmSmallPlayer && frmSmallPlayer->isVisible()) {
        if (Ask("塔沃加速器", EDIT_STOPS_PLAYER, QMessageBox::Yes | QMessageBox::No) !=
            QMessageBox::Yes)
            return;
        frmSmallPlayer->showNormal();
        frmSmallPlayer->raise();
        frmSmallPlayer->close();
    }
    const std::string path = row->Path();
    TVideoItem* entry = core_.Manager->Videos.FindByPath(path);
    TVideoItem* edited = frmVideoEditor->EditVideo(path, entry);
    if (!edited) return;
    if (!entry) core_.Manager->AddVideo(frmVideoEditor->TakeNewEntry());
    core_.SaveLibrary();
    row->SetHasEntry();
    row->setText(COL_TITLE, q(edited->Title));
}

void TfrmVideoPreview::RemoveRows(const std::vector<TVideoRow*>& rows) {
    if (std::find(rows.begin(), rows.end(), hovered_) != rows.end()) ShowVideoInfo(nullptr);
    for (TVideoRow* row : rows) delete row;  // its buttons with it
}

void TfrmVideoPreview::DeleteVideos() {
    std::vector<TVideoRow*> rows = lswVideos->SelectedRows();
    if (rows.empty()) return;
    std::vector<std::string> paths;
    for (const TVideoRow* row : rows) paths.push_back(row->Path());
    if (TVideoCategory* tag = CurrentTag()) {
        QMessageBox::StandardButton answer = Ask(
            HINT_CAPTION,
            QString(
                "将从\"%1\"标签中删除，同时也删除磁盘文件吗?\r\n删除请按\"是\", 否则请按\"否\"。")
                .arg(q(tag->Name)),
            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        if (answer != QMessageBox::Yes && answer != QMessageBox::No) return;
        core_.RemoveFromTag(paths, *tag, answer == QMessageBox::Yes);
        RemoveRows(rows);
        return;
    }
    if (Ask(HINT_CAPTION, "确定从磁盘上删除吗？", QMessageBox::Yes | QMessageBox::No) !=
        QMessageBox::Yes)
        return;
    std::vector<std::string> deleted;
    core_.DeleteFromDisk(paths, false, &deleted);
    // A file that could not be deleted keeps its row.
    std::vector<TVideoRow*> gone;
    for (TVideoRow* row : rows)
        if (std::find(deleted.begin(), deleted.end(), row->Path()) != deleted.end())
            gone.push_back(row);
    RemoveRows(gone);
}

void TfrmVideoPreview::RenameRow(TVideoRow* row) {
    if (!row) return;
    row->setFlags(row->flags() | Qt::ItemIsEditable);  // (a change the handler must not see)
    row_renaming_ = row;
    lswVideos->editItem(row, COL_TITLE);
}

void TfrmVideoPreview::RowEditorClosed() {
    row_renaming_ = nullptr;
    for (TVideoRow* row : lswVideos->Rows()) row->setFlags(row->flags() & ~Qt::ItemIsEditable);
}

bool TfrmVideoPreview::FinishRowRename(TVideoRow* row, const QString& text) {
    const QString old_caption = q(TitleOf(row));
    TVideoItem* entry = core_.RenameVideo(row->Path(), text.toStdString());
    QSignalBlocker quiet(lswVideos);
    if (!entry) {
        // Empty, or a file that is gone: the caption stays.
        row->setText(COL_TITLE, row->HasEntry() ? old_caption : QString(UNNAMED_TITLE));
        return false;
    }
    row->SetHasEntry();
    row->setText(COL_TITLE, q(entry->Title));
    return true;
}

void TfrmVideoPreview::CopySelected() {
    std::vector<TVideoRow*> rows = lswVideos->SelectedRows();
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (rows.size() == 1) {
        TVideoRow* row = rows.front();
        TVideoItem* entry = core_.Manager->Videos.FindByPath(row->Path());
        std::string name = entry ? CopyNameFromTitle(entry->Title) : UNNAMED_TITLE;
        QString target =
            ChooseSaveFile("复制视频到 ...", desktop + "/" + q(name + extension_of(row->Path())));
        if (target.isEmpty()) return;
        copy_notice_ = false;
        core_.CopyFiles({{row->Path(), target.toStdString()}});
        return;
    }
    QString start = q(ReadLastSavePath());
    if (start.isEmpty()) start = desktop;
    std::string folder;
    for (;;) {
        QString chosen = ChooseFolder("视频文件复制到 ...", start);
        if (chosen.isEmpty()) return;
        std::string message;
        if (FolderCheck(chosen.toStdString(), false, message)) {
            folder = with_slash(chosen.toStdString());
            break;
        }
        Inform(HINT_CAPTION, q(message));
        start = chosen;
    }
    WriteLastSavePath(folder);
    std::vector<std::string> paths;
    for (const TVideoRow* row : rows) paths.push_back(row->Path());
    if (!core_.CopyFiles(CopiesInto(paths, folder))) return;  // an earlier copy still runs
    copy_notice_ = true;
    frmWaiting->ShowUntilDone("正在复制文件,请稍候...", "文件复制完成！");
}

void TfrmVideoPreview::CopyDone(const std::vector<TCopyFailure>& failures) {
    if (copy_notice_) {
        copy_notice_ = false;
        if (failures.empty()) {
            frmWaiting->Done();
            return;
        }
        frmWaiting->Timer1->stop();
        frmWaiting->close();
    }
    if (failures.empty()) return;
    QString text = "以下视频没有复制成功:";
    for (const TCopyFailure& f : failures)
        text += "\r\n" + q(f.Source) + " -> " + q(f.Target) + " (" + q(f.Reason) + ")";
    Inform(HINT_CAPTION, text);
}

bool TfrmVideoPreview::DropOnTag(QTreeWidgetItem* tag_node, const TDraggedVideos& videos) {
    if (!TTagTreeView::IsTag(tag_node)) return false;
    TVideoCategory* tag = core_.Manager->Categories.FindByIndex(TTagTreeView::TagOf(tag_node));
    if (!tag) return false;
    core_.AddToTag(videos, *tag);
    trvSpecials->viewport()->update();
    return true;
}

void TfrmVideoPreview::NewTag() {
    QTreeWidgetItem* parent = trvSpecials->currentItem();
    if (TTagTreeView::StateOf(parent) < NODE_MY_TAGS) return;
    QTreeWidgetItem* node;
    {
        QSignalBlocker quiet(trvSpecials);  // selected without refilling the list
        node = new QTreeWidgetItem(parent, {""});
        make_tag_node(node, 0);  // 0: not yet a tag
        parent->setExpanded(true);
        trvSpecials->setCurrentItem(node);
    }
    tag_editing_ = node;
    trvSpecials->editItem(node);
}

void TfrmVideoPreview::TreeEditorClosed() {
    // A new node whose edit was cancelled (or refused) goes.
    QTreeWidgetItem* node = tag_editing_;
    tag_editing_ = nullptr;
    if (node && TTagTreeView::IsTag(node) && TTagTreeView::TagOf(node) == 0) {
        QSignalBlocker quiet(trvSpecials);
        delete node;
    }
}

bool TfrmVideoPreview::FinishTagEdit(QTreeWidgetItem* item, const QString& text, bool is_new) {
    QString name = text.trimmed();
    TVideoCategoryTree& tree = core_.Manager->Categories;
    auto refuse = [&](const QString& message) {
        Inform(HINT_CAPTION, message);
        editing_tag_ = true;
        if (is_new) {
            if (tag_editing_ == item) tag_editing_ = nullptr;
            delete item;
        } else if (TVideoCategory* tag = tree.FindByIndex(TTagTreeView::TagOf(item))) {
            item->setText(0, q(tag->Name));  // the old name stays
        }
        editing_tag_ = false;
        return false;
    };
    if (name.isEmpty()) return refuse("请输入有效的标签名,中文,字母均可");
    const QString taken = QString("已经有个标签叫做\"%1\"了").arg(name);
    QTreeWidgetItem* parent_item = item->parent();
    TCategoryNode* parent = nullptr;
    if (parent_item && parent_item != nodeMyTags)
        parent = tree.FindNode(TTagTreeView::TagOf(parent_item));
    editing_tag_ = true;
    if (is_new) {
        TCategoryNode* node = nullptr;
        TVideoCategory* tag = tree.AddCategory(parent, name.toStdString(), &node);
        if (!tag) {
            editing_tag_ = false;
            return refuse(taken);
        }
        item->setText(0, name);
        make_tag_node(item, tag->Index);
        QSignalBlocker quiet(trvSpecials);
        trvSpecials->setCurrentItem(item);
    } else {
        TCategoryNode* node = tree.FindNode(TTagTreeView::TagOf(item));
        if (!node || !tree.RenameCategory(node, name.toStdString())) {
            editing_tag_ = false;
            return refuse(taken);
        }
        item->setText(0, name);
        item->setToolTip(0, name);
    }
    editing_tag_ = false;
    if (tree.SaveToXml(core_.SpecialsFile()) != 0)
        Inform(HINT_CAPTION, "无法保存 " + q(core_.SpecialsFile()));
    if (is_new) LoadVideos();
    return true;
}

void TfrmVideoPreview::DeleteTag(QTreeWidgetItem* item) {
    if (!TTagTreeView::IsTag(item)) return;
    TVideoCategoryTree& tree = core_.Manager->Categories;
    tree.DeleteCategory(tree.FindNode(TTagTreeView::TagOf(item)));
    delete item;
    if (tree.SaveToXml(core_.SpecialsFile()) != 0)
        Inform(HINT_CAPTION, "无法保存 " + q(core_.SpecialsFile()));
}

void TfrmVideoPreview::PopupTreeMenu(const QPoint& at) {
    // A right-click selects the node under the mouse first.
    if (QTreeWidgetItem* node = trvSpecials->itemAt(at)) trvSpecials->setCurrentItem(node);
    QTreeWidgetItem* node = trvSpecials->currentItem();
    const QPoint global = trvSpecials->viewport()->mapToGlobal(at);
    if (TTagTreeView::StateOf(node) < NODE_MY_TAGS) {
        ppmRefresh->popup(global);
        return;
    }
    const bool tag = TTagTreeView::IsTag(node);
    mniDeleteSpecial->setVisible(tag);
    mniRenameSpecial->setVisible(tag);
    mniPlayAll->setVisible(tag);
    ppmSpecials->popup(global);
}

void TfrmVideoPreview::PopupListMenu(const QPoint& at) {
    const std::size_t selected = lswVideos->SelectedRows().size();
    mniVideoRename->setEnabled(selected == 1);
    mniVideoDeleteList->setEnabled(selected >= 1);
    mniVideoPlayList->setEnabled(selected >= 1);
    mniVideoSelectAll->setEnabled(lswVideos->topLevelItemCount() > 0);
    mniCopyTo->setEnabled(true);
    ppmVideoList->popup(lswVideos->viewport()->mapToGlobal(at));
}

void TfrmVideoPreview::ShowVideoInfo(TVideoRow* row) {
    if (row == hovered_ && (row == nullptr || fpnVideoInfo->isVisible())) return;
    hovered_ = row;
    TVideoItem* entry = row ? core_.Manager->Videos.FindByPath(row->Path()) : nullptr;
    if (!entry) {
        fpnVideoInfo->hide();
        return;
    }
    QPixmap picture(q(core_.Manager->FindThumbnail(*entry)));
    QString descr = q(entry->Descr).replace("\r\n", "\n");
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
    if (frmSetting->exec() == QDialog::Accepted) {
        UpdateStartItem();
        LoadVideos();
    }
}

void TfrmVideoPreview::UploadVideos() {
    const std::string tool = FindUploadTool(core_.Maker);
    if (!tool.empty() && StartUploadTool(tool) == 0) return;
    OpenWebPage(core_.Maker.UploadPage);
}

void TfrmVideoPreview::AskForUpdate() {
    if (!AskUpdater()) Inform("在线更新", "目前没有可用更新，请以后再试！");
}

void TfrmVideoPreview::OpenWebPage(const std::string& url) {
    if (tarvospeed::OpenWebPage(url) != 0)
        Inform(HINT_CAPTION, url.empty() ? QString("没有设置网页地址") : "无法打开网页 " + q(url));
}

void TfrmVideoPreview::ShowAlert(const QString& header, const QString& text) {
    // The desktop's own notice through the tray, under the tray's title; without
    // a tray, ours.
    QString message = header + text;
    message.replace("\r\n", "\n");
    if (!ShowBalloon(TRAY_BALLOON_TITLE, message)) alrtDesktop->ShowAlert(header, text);
}

void TfrmVideoPreview::closeEvent(QCloseEvent* e) {
    hide();
    e->ignore();
}

}  // namespace tarvospeed
