/*
 * Builds a row's three tool buttons from the kButtons table. Each button gets an icon made from
 * BMP files, its tag as a property, and a click handler that emits Clicked with that tag and the
 * row. buttons_ is indexed by tag minus 1, so the table's tags must stay within 1 to 3.
 */
#include "video_item_buttons.h"

#include <QFile>
#include <QHBoxLayout>
#include <QIcon>

namespace tarvospeed {

namespace {

struct ButtonKind {
    int tag;
    const char* caption;
    const char* glyph;  // the file name without ".bmp"; "_highl" for the hot one
};
constexpr ButtonKind kButtons[] = {
    {BUTTON_PLAY, "播放", "btnPlay"},
    {BUTTON_EDIT, "编辑", "btnEdit"},
    {BUTTON_DELETE, "删除", "btnDel"},
};

// The names are relative, so the files are looked up in the current folder. The normal glyph
// becomes the Normal mode and the "_highl" one the Active mode, which an auto-raised button shows
// under the mouse.
QIcon glyphs(const QString& name) {
    QIcon icon;
    if (QFile::exists(name + ".bmp")) icon.addFile(name + ".bmp", {}, QIcon::Normal);
    if (QFile::exists(name + "_highl.bmp")) icon.addFile(name + "_highl.bmp", {}, QIcon::Active);
    return icon;
}

}  // namespace

TVideoItemButtons::TVideoItemButtons(TVideoRow* row, const QString& tag_name, QWidget* parent)
    : QWidget(parent), row_(row) {
    setObjectName("VideoItemButtons");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (const ButtonKind& kind : kButtons) {
        auto* b = new QToolButton(this);
        b->setObjectName(QString("btnRow") + QString::number(kind.tag));
        // The caption stays as the button's text even though only the icon is drawn.
        b->setText(kind.caption);
        b->setToolButtonStyle(Qt::ToolButtonIconOnly);  // no caption shown
        b->setAutoRaise(true);                          // the hot glyph under the mouse
        b->setIcon(glyphs(kind.glyph));
        b->setFixedWidth(ROW_BUTTON_WIDTH);
        b->setProperty("tag", kind.tag);
        // A stretch on each side centres each button in its share of the cell.
        layout->addStretch();
        layout->addWidget(b);
        layout->addStretch();
        // The tags run 1 to 3, so they fill indexes 0 to 2.
        buttons_[kind.tag - 1] = b;
        connect(b, &QToolButton::clicked, this,
                [this, tag = kind.tag] { emit Clicked(tag, row_); });
    }
    buttons_[0]->setToolTip("点击播放视频");
    buttons_[1]->setToolTip("点击编辑视频及属性");
    // The delete hint names the tag when tag_name is not empty, and otherwise speaks of the disk.
    buttons_[2]->setToolTip(tag_name.isEmpty() ? QString("从磁盘中删除")
                                               : "从" + tag_name + "中删除");
}

}  // namespace tarvospeed
