/*
 * A modal editor for one video's title, description, tags and thumbnail, which plays the file in
 * its own player while the user edits. Prepare points entry_ at the given entry, or at a new one
 * held in new_entry_, fills the fields and the tag tree and starts playback. The player's open and
 * position callbacks then decide whether a thumbnail is grabbed automatically. Confirm writes the
 * fields and the shown picture back into the entry, and done closes any player message and the
 * player. EditVideo runs Prepare and the modal loop, and drops a new entry on cancel.
 */
#include "frm_video_editor.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPixmap>
#include <QTextCursor>
#include <QVBoxLayout>
#include <filesystem>

#include "PlayerMessages.h"
#include "speed/thumbnail.h"
#include "uFraControler.h"
#include "uFraVideoWindow.h"

namespace tarvospeed {

namespace {

constexpr int ROLE_TAG = Qt::UserRole;

// Mirrors the category tree below node into the widget: one checkable item for each child with
// data, storing its Index under ROLE_TAG and checked when the entry has that special. A child
// without data is skipped together with all of its descendants.
void copy_tags(QTreeWidgetItem* parent, QTreeWidget* tree, const TCategoryNode& node,
               const TVideoItem& entry) {
    for (const auto& child : node.Children) {
        if (!child->Data) continue;
        auto* item = parent ? new QTreeWidgetItem(parent, {QString::fromStdString(child->Text)})
                            : new QTreeWidgetItem(tree, {QString::fromStdString(child->Text)});
        item->setData(0, ROLE_TAG, child->Data->Index);
        item->setCheckState(0, entry.HasSpecial(child->Data->Index) ? Qt::Checked : Qt::Unchecked);
        copy_tags(item, tree, *child, entry);
    }
}

// Collects the ROLE_TAG value of every checked item in item's subtree, each parent before its
// children.
void checked_tags(QTreeWidgetItem* item, std::vector<int>& out) {
    if (item->checkState(0) == Qt::Checked) out.push_back(item->data(0, ROLE_TAG).toInt());
    for (int i = 0; i < item->childCount(); ++i) checked_tags(item->child(i), out);
}

// The hourglass while the editor prepares (reading the file, the first grab).
struct BusyCursor {
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
};

QLabel* label(const QString& text, const char* name, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    return l;
}

}  // namespace

TfrmVideoEditor::TfrmVideoEditor(TSpeedCore& core, QWidget* parent,
                                 const TDSPlayerConfig& player_config)
    : QDialog(parent), core_(core) {
    setObjectName("frmVideoEditor");
    setWindowTitle("我的视频收藏信息");
    resize(724, 500);

    // Left: the player, the grab hint and the thumbnail.
    fraVideoWindow1 = new TfraVideoWindow(this);
    fraVideoWindow1->setObjectName("fraVideoWindow1");
    fraDSControler1 = new TfraDSControler(this);
    fraDSControler1->setObjectName("fraDSControler1");
    lblGrabPic = label(
        "        视频下载后，会自动给您截取一张缩略图,您在用鼠标划过视频列表时,"
        "可以看到这个截图,如果您对我们自动截取的缩略图不满意,也可以在视频播放过程中点击下面"
        "\"截取缩略图\"按钮,获取您想要的视频截图.",
        "lblGrabPic", this);
    lblGrabPic->setWordWrap(true);
    ImageGrabbed = new QLabel(this);
    ImageGrabbed->setObjectName("ImageGrabbed");
    ImageGrabbed->setFixedSize(THUMB_WIDTH, THUMB_HEIGHT);
    ButtonGrab = new QPushButton("截取缩略图", this);
    ButtonGrab->setObjectName("ButtonGrab");
    auto* grab_row = new QHBoxLayout;
    grab_row->addWidget(ImageGrabbed);
    grab_row->addWidget(ButtonGrab, 0, Qt::AlignBottom);
    grab_row->addStretch();
    auto* left = new QVBoxLayout;
    left->addWidget(fraVideoWindow1, 1);
    left->addWidget(fraDSControler1);
    left->addWidget(lblGrabPic);
    left->addLayout(grab_row);

    // Right: the fields.
    auto* grid = new QGridLayout;
    grid->addWidget(label("标题", "Label1", this), 0, 0);
    edtTitle = new QLineEdit(this);
    edtTitle->setObjectName("edtTitle");
    edtTitle->setMaxLength(40);
    grid->addWidget(edtTitle, 0, 1);
    grid->addWidget(label("(必填,小于20个字)", "Label8", this), 0, 2);
    grid->addWidget(label("简介", "Label5", this), 1, 0, Qt::AlignTop);
    mmoDescr = new QPlainTextEdit(this);
    mmoDescr->setObjectName("mmoDescr");
    connect(mmoDescr, &QPlainTextEdit::textChanged, this, [this] { LimitDescription(); });
    grid->addWidget(mmoDescr, 1, 1, 1, 2);
    grid->addWidget(label("标签", "Label6", this), 2, 0, Qt::AlignTop);
    trvCategory = new QTreeWidget(this);
    trvCategory->setObjectName("trvCategory");
    trvCategory->setHeaderHidden(true);
    grid->addWidget(trvCategory, 2, 1, 1, 2);
    ButtonOK = new QPushButton("确定", this);
    ButtonOK->setObjectName("ButtonOK");
    ButtonCancel = new QPushButton("取消", this);
    ButtonCancel->setObjectName("ButtonCancel");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ButtonOK);
    buttons->addWidget(ButtonCancel);
    grid->addLayout(buttons, 3, 0, 1, 3);

    auto* layout = new QHBoxLayout(this);
    layout->addLayout(left, 3);
    layout->addLayout(grid, 2);

    // The player draws on the video window's surface, so it is created after that window; the
    // control frame is given the same player.
    player_ = std::make_unique<TMediaPlayer>(fraVideoWindow1->Surface(), player_config);
    fraDSControler1->SetPlayer(player_.get());
    player_->on_opened = [this](bool ok) { PlayerOpened(ok); };
    player_->on_position = [this](std::int64_t position) { PlayerPosition(position); };
    connect(fraVideoWindow1, &TfraVideoWindow::clicked, this, [this] { player_->PauseResume(); });

    Message = [this](const QString& text) { QMessageBox::information(this, "塔沃加速器", text); };
    connect(ButtonGrab, &QPushButton::clicked, this, [this] { Grab(); });
    connect(ButtonOK, &QPushButton::clicked, this, [this] {
        if (Confirm()) accept();
    });
    connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);
    // A click on a node toggles its mark, not only its box.
    connect(trvCategory, &QTreeWidget::itemClicked, this, [](QTreeWidgetItem* item, int) {
        item->setCheckState(0, item->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    });
}

TfrmVideoEditor::~TfrmVideoEditor() {
    // The control frame stays until QWidget's destructor; unbind it from the
    // player that goes first.
    fraDSControler1->SetPlayer(nullptr);
    player_.reset();
}

void TfrmVideoEditor::Prepare(const std::string& path, TVideoItem* entry) {
    BusyCursor busy;
    path_ = path;
    // Drops a new entry left from an earlier, unclaimed Prepare; an existing entry passed in is
    // never owned here.
    new_entry_.reset();
    if (entry == nullptr) {
        new_entry_ = std::make_unique<TVideoItem>();
        new_entry_->Title = UNNAMED_TITLE;
        new_entry_->Path = path;
        new_entry_->ReadFileData();
        entry = new_entry_.get();
    }
    entry_ = entry;
    edtTitle->setText(QString::fromStdString(entry->Title));
    QString descr = QString::fromStdString(entry->Descr);
    // Stored descriptions use CRLF and the editor uses LF; Confirm converts back.
    descr.replace("\r\n", "\n");
    mmoDescr->setPlainText(descr);
    trvCategory->clear();
    // The tree is rebuilt on each Prepare from the manager's category root.
    copy_tags(nullptr, trvCategory, core_.Manager->Categories.Root(), *entry);
    trvCategory->expandAll();

    // No thumbnail yet: the player's frame once playback has passed one
    // second. Nothing is written before "确定".
    QPixmap pic(QString::fromStdString(entry->GrabPath));
    // A missing path and a file that does not load as a picture both count as no thumbnail.
    grab_needed_ = entry->GrabPath.empty() || pic.isNull();
    if (grab_needed_)
        ImageGrabbed->clear();
    else
        ImageGrabbed->setPixmap(pic);
    edtTitle->setFocus();
    edtTitle->selectAll();

    player_->ClearList();
    player_->AddMedia(path, entry->Title);
    player_->PlayIndex(0);
}

void TfrmVideoEditor::PlayerOpened(bool ok) {
    // Keeps the last non-empty message, so a later open that shows nothing does not erase it.
    const QString shown = show_open_message(this, *player_, player_message_box_);
    if (!shown.isEmpty()) last_player_message_ = shown;
    // Nothing to take a picture of.
    if (!ok || !player_->HasVideo()) grab_needed_ = false;
}

void TfrmVideoEditor::PlayerPosition(std::int64_t position) {
    // grab_needed_ may already be false because of Prepare, because PlayerOpened found no video,
    // or because of an earlier grab.
    if (!grab_needed_) return;
    if (position > kAutoGrabPosition) {
        // Once, whatever the outcome: a file without a frame to take would
        // otherwise keep taking the title's focus.
        grab_needed_ = false;
        Grab();
        return;
    }
    // The user is asked for a title meanwhile (without undoing what is typed).
    if (!edtTitle->hasFocus()) {
        edtTitle->setFocus();
        edtTitle->selectAll();
    }
}

void TfrmVideoEditor::LimitDescription() {
    // characterCount includes the final paragraph separator, hence the minus one. Example: 4995
    // characters plus 16 pasted give an excess of 11. With the cursor at 3011, characters 3000 to
    // 3011 go; with the cursor at 5 (fewer than 11), the last 11 go. The removal fires textChanged
    // again, which then returns at once.
    const int excess = mmoDescr->document()->characterCount() - 1 - DESCR_MAX_LENGTH;
    if (excess <= 0) return;
    // What was just typed or pasted goes (the text before the cursor); a text
    // set whole loses its end.
    QTextCursor cut = mmoDescr->textCursor();
    const int end = cut.position();
    if (end >= excess) {
        cut.setPosition(end - excess);
        cut.setPosition(end, QTextCursor::KeepAnchor);
    } else {
        cut.movePosition(QTextCursor::End);
        cut.movePosition(QTextCursor::Left, QTextCursor::KeepAnchor, excess);
    }
    cut.removeSelectedText();
}

bool TfrmVideoEditor::Grab() {
    const QImage frame = player_->Snapshot(true);
    // A null snapshot leaves the shown picture unchanged.
    if (frame.isNull()) return false;
    ImageGrabbed->setPixmap(QPixmap::fromImage(frame));
    return true;
}

bool TfrmVideoEditor::SaveThumbnail() {
    // The picture shown is written whether Prepare loaded it or a grab took it.
    const QPixmap pic = ImageGrabbed->pixmap();
    if (pic.isNull()) return false;
    const std::string bmp = thumbnail_path(core_.Manager->CachePath, entry_->Path);
    std::error_code ec;
    // Directory creation errors go into ec rather than throwing; a missing folder then shows up as
    // a failed save.
    std::filesystem::create_directories(std::filesystem::path(bmp).parent_path(), ec);
    if (!pic.save(QString::fromStdString(bmp), "BMP")) return false;
    // GrabPath changes only after a successful write.
    entry_->GrabPath = bmp;
    return true;
}

bool TfrmVideoEditor::Confirm() {
    QString title = edtTitle->text().trimmed();
    if (title.isEmpty()) {
        Message("请填写标题.");
        edtTitle->setFocus();
        return false;
    }
    entry_->Title = title.toStdString();
    // An empty picture writes nothing and leaves GrabPath as it was.
    SaveThumbnail();
    std::vector<int> tags;
    for (int i = 0; i < trvCategory->topLevelItemCount(); ++i)
        checked_tags(trvCategory->topLevelItem(i), tags);
    // The checked tags replace the entry's previous specials entirely, in tree order.
    entry_->Specials = tags;
    QString descr = mmoDescr->toPlainText();
    descr.replace("\n", "\r\n");
    entry_->Descr = descr.toStdString();
    return true;
}

void TfrmVideoEditor::done(int result) {
    // QPointer becomes null once the message box is gone, so only an open box is closed.
    if (player_message_box_) player_message_box_->close();
    // Accept, reject and Esc all pass through done, so playback stops on each of them.
    player_->Close();
    QDialog::done(result);
}

TVideoItem* TfrmVideoEditor::EditVideo(const std::string& path, TVideoItem* entry) {
    Prepare(path, entry);
    // A cancelled edit frees a new entry made by Prepare; an existing entry is left as it was,
    // since only Confirm writes to it.
    if (exec() != QDialog::Accepted) {
        new_entry_.reset();
        return nullptr;
    }
    // For a new entry, this pointer stays owned by new_entry_ until TakeNewEntry.
    return entry_;
}

}  // namespace tarvospeed
