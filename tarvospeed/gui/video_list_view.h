// The video list of the main window (lswVideos) and its rows.
//
// A row (TVideoRow) shows one video of a view: its caption, date, size and
// the cell of the three row buttons. It keeps the video's path, by which the
// core finds the library entry again; `HasEntry` tells whether the video had
// one when the row was made (a plain cache file has none).
//
// The list starts dragging its selected rows after the mouse moved 5 pixels
// with the button down. A drag carries the rows' paths and captions
// (VIDEO_DRAG_MIME) and shows the text "复制视频到想要加入的标签" 10 pixels to
// the right of the cursor, which is the program's "CAT_DRAG_COPY" cursor
// over a tag that takes the videos. F2 asks to rename the current row.
//
// Hovering: RowHovered for the row under the mouse; HoverLeft once the mouse
// has left the list for good, that is outside its client area and
// HOVER_LEAVE_MARGIN pixels or more below its top (leaving upwards past the
// header does not count).
#pragma once

#include <QDrag>
#include <QMimeData>
#include <QTreeWidget>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace tarvospeed {

constexpr const char* VIDEO_DRAG_MIME = "application/x-tarvo-videos";
constexpr const char* VIDEO_DRAG_TEXT = "复制视频到想要加入的标签";
constexpr const char* DRAG_COPY_CURSOR = "CAT_DRAG_COPY";
constexpr int DRAG_START_DISTANCE = 5;
constexpr int HOVER_LEAVE_MARGIN = 20;
constexpr int ROW_HEIGHT = 20;
// Columns of the list.
constexpr int COL_TITLE = 0, COL_TIME = 1, COL_SIZE = 2, COL_BUTTONS = 3;

class TVideoRow : public QTreeWidgetItem {
  public:
    TVideoRow(const std::string& caption, const std::string& path, std::time_t time,
              std::int64_t size, bool has_entry);

    std::string Path() const { return path_; }
    std::time_t Time() const { return time_; }
    std::int64_t Size() const { return size_; }
    bool HasEntry() const { return has_entry_; }
    void SetHasEntry() { has_entry_ = true; }
    std::string Caption() const { return text(COL_TITLE).toStdString(); }

    // The list's order for `column` (the header's sort column): captions by
    // the user's locale without regard to case, dates newer first, sizes
    // smaller first.
    bool operator<(const QTreeWidgetItem& other) const override;

  private:
    std::string path_;
    std::time_t time_;
    std::int64_t size_;
    bool has_entry_;
};

// A dragged set of videos: (path, caption) pairs.
using TDraggedVideos = std::vector<std::pair<std::string, std::string>>;
QMimeData* make_video_drag(const TDraggedVideos& videos);
// The videos of a drag made by make_video_drag; empty for any other drag.
TDraggedVideos read_video_drag(const QMimeData* data);
// The picture under the cursor while dragging: the drag text on its own.
QPixmap video_drag_pixmap(const QFont& font);
// The cursor of a drag that a tag takes, "CAT_DRAG_COPY": an arrow with a
// copy mark, drawn once for the program.
QPixmap drag_copy_cursor();
// The drag of `videos` out of `source`, ready to run: its data, the text
// beside the cursor and the copy cursor.
QDrag* make_video_drag_object(QObject* source, const TDraggedVideos& videos, const QFont& font);

class TVideoListView : public QTreeWidget {
    Q_OBJECT
  public:
    explicit TVideoListView(QWidget* parent = nullptr);

    TVideoRow* Row(int index) const;
    std::vector<TVideoRow*> SelectedRows() const;
    std::vector<TVideoRow*> Rows() const;
    // Whether the mouse at `at` (the list's own coordinates) has left the
    // list for the hover panel's purpose.
    bool HoverEnds(const QPoint& at) const;

  signals:
    void RenameRequested(TVideoRow* row);
    // The row under the mouse (null over no row), and leaving the list.
    void RowHovered(TVideoRow* row);
    void HoverLeft();

  protected:
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    bool viewportEvent(QEvent* e) override;
    void startDrag(Qt::DropActions actions) override;

  private:
    QPoint press_pos_;
    bool pressed_on_row_ = false;
};

}  // namespace tarvospeed
