// TVideoItemButtons: the three buttons of a row's "操作" cell: play (tag 1),
// edit (tag 2) and delete (tag 3). Each shows its hint and a glyph that lights
// up under the mouse; the glyphs are the files "btnPlay.bmp" /
// "btnPlay_highl.bmp" ... of the current folder (the program folder). A
// missing glyph file leaves its button without a picture.
#pragma once

#include <QToolButton>
#include <QWidget>

namespace tarvospeed {

class TVideoRow;

constexpr int BUTTON_PLAY = 1, BUTTON_EDIT = 2, BUTTON_DELETE = 3;
constexpr int ROW_BUTTON_WIDTH = 26;

class TVideoItemButtons : public QWidget {
    Q_OBJECT
  public:
    // `tag_name`: the selected tag, named in the delete hint ("" for none).
    TVideoItemButtons(TVideoRow* row, const QString& tag_name, QWidget* parent = nullptr);

    TVideoRow* Row() const { return row_; }
    QToolButton* Button(int tag) const { return buttons_[tag - 1]; }

  signals:
    void Clicked(int tag, TVideoRow* row);

  private:
    TVideoRow* row_;
    QToolButton* buttons_[3];
};

}  // namespace tarvospeed
