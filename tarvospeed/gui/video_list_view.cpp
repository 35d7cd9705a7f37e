/*
 * Video list with its rows, sorting and drag source. Each TVideoRow holds a video's path, time and
 * size and shows its caption, time, size in KB and a button cell; operator< sorts by the header's
 * sort column. A drag of the selected rows packs path and caption pairs into VIDEO_DRAG_MIME as
 * tab-separated lines, which read_video_drag decodes on the drop side, and shows them with a text
 * pixmap and a drawn copy cursor. TVideoListView starts drags itself after DRAG_START_DISTANCE,
 * reports hovering and F2 through signals, and keeps each column within a width range.
 */
#include "video_list_view.h"

#include <QApplication>
#include <QCursor>
#include <QDrag>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <algorithm>

#include "speed/start_log.h"
#include "speed/text_util.h"

namespace tarvospeed {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The part of a caption after its last path delimiter.
std::string shown_caption(const std::string& caption) {
    std::size_t slash = caption.find_last_of("/\\");
    return slash == std::string::npos ? caption : caption.substr(slash + 1);
}

// The "操作" cell: its ground (and selection) only, the buttons on top.
class ButtonCellDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        // The text is cleared, so only the cell's background and selection are painted under the
        // buttons.
        opt.text.clear();
        const QWidget* w = opt.widget;
        QStyle* style = w ? w->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, w);
    }
};

}  // namespace

TVideoRow::TVideoRow(const std::string& caption, const std::string& path, std::time_t time,
                     std::int64_t size, bool has_entry)
    : path_(path), time_(time), size_(size), has_entry_(has_entry) {
    setText(COL_TITLE, q(shown_caption(caption)));
    setText(COL_TIME, q(local_time_text(time)));
    // The byte count is divided by 1024, formatted with 0 decimals, and "KB" is appended.
    setText(COL_SIZE, q(format_number(static_cast<double>(size) / 1024.0, 0)) + "KB");
    setText(COL_BUTTONS, "操作");  // not drawn: the row's buttons take the cell
    // This size hint sets the row height; the list uses uniform row heights, so one column's hint
    // is enough.
    setSizeHint(COL_TITLE, QSize(0, ROW_HEIGHT));
}

bool TVideoRow::operator<(const QTreeWidgetItem& other) const {
    // Every item compared must be a TVideoRow.
    const auto& o = static_cast<const TVideoRow&>(other);
    // Without a tree, the time order is used.
    switch (treeWidget() ? treeWidget()->sortColumn() : COL_TIME) {
        case COL_TITLE:
            // Both titles are lower-cased, so the order ignores case.
            return QString::localeAwareCompare(text(COL_TITLE).toLower(),
                                               o.text(COL_TITLE).toLower()) < 0;
        case COL_SIZE:
            return size_ < o.size_;
        default:
            // Greater-than makes an ascending sort list the newest first.
            return time_ > o.time_;  // newer first
    }
}

QMimeData* make_video_drag(const TDraggedVideos& videos) {
    QStringList lines;
    // Each video becomes one line: the path, a tab, then the caption.
    for (const auto& [path, caption] : videos) lines << q(path) + "\t" + q(caption);
    auto* data = new QMimeData;
    // The data is UTF-8, which read_video_drag decodes.
    data->setData(VIDEO_DRAG_MIME, lines.join("\n").toUtf8());
    return data;
}

TDraggedVideos read_video_drag(const QMimeData* data) {
    TDraggedVideos videos;
    if (!data || !data->hasFormat(VIDEO_DRAG_MIME)) return videos;
    // Each line is split at its first tab. A line with no tab, or one that starts with a tab and
    // so has an empty path, is skipped.
    for (const QString& line : QString::fromUtf8(data->data(VIDEO_DRAG_MIME)).split('\n')) {
        qsizetype tab = line.indexOf('\t');
        if (tab > 0)
            videos.emplace_back(line.left(tab).toStdString(), line.mid(tab + 1).toStdString());
    }
    return videos;
}

QPixmap video_drag_pixmap(const QFont& font) {
    const QString text = VIDEO_DRAG_TEXT;
    QFontMetrics metrics(font);
    // The pixmap is just large enough for the text in the given font.
    QPixmap pixmap(metrics.horizontalAdvance(text), metrics.height());
    pixmap.fill(Qt::white);
    QPainter painter(&pixmap);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(pixmap.rect(), Qt::AlignLeft | Qt::AlignVCenter, text);
    return pixmap;
}

QPixmap drag_copy_cursor() {
    // Kept as an image: a picture that outlives the application must not
    // depend on its windowing system.
    static const QImage cursor = [] {
        QImage p(32, 32, QImage::Format_ARGB32_Premultiplied);
        p.fill(Qt::transparent);
        QPainter painter(&p);
        painter.setRenderHint(QPainter::Antialiasing);
        // The arrow, its tip at the hot spot (0, 0).
        const QPointF arrow[] = {{0.5, 0.5}, {0.5, 17.5}, {4.5, 13.5}, {7.5, 20.5},
                                 {10.5, 19}, {7.5, 12.5}, {12.5, 12.5}};
        painter.setPen(QPen(Qt::black, 1));
        painter.setBrush(Qt::white);
        painter.drawPolygon(arrow, 7);
        // The copy mark: a plus in a box below and right of the arrow.
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setBrush(Qt::white);
        painter.drawRect(QRect(14, 17, 11, 11));
        painter.drawLine(16, 22, 22, 22);
        painter.drawLine(19, 19, 19, 25);
        painter.end();
        return p;
    }();
    return QPixmap::fromImage(cursor);
}

QDrag* make_video_drag_object(QObject* source, const TDraggedVideos& videos, const QFont& font) {
    auto* drag = new QDrag(source);
    drag->setMimeData(make_video_drag(videos));
    drag->setPixmap(video_drag_pixmap(font));
    drag->setHotSpot(QPoint(-10, 0));  // the text follows 10 pixels right of the cursor
    // The custom cursor is set only for the copy action, the one exec asks for.
    drag->setDragCursor(drag_copy_cursor(), Qt::CopyAction);
    return drag;
}

TVideoListView::TVideoListView(QWidget* parent) : QTreeWidget(parent) {
    setObjectName("lswVideos");
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);  // F2 goes through the window
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragOnly);
    setMouseTracking(true);
    setHeaderLabels({"视频", "下载时间", "文件大小", "操作"});
    header()->setSectionsClickable(true);
    header()->setSortIndicatorShown(false);
    setColumnWidth(COL_TITLE, 150);
    // The time column starts wide enough for a whole date and time in the
    // list's font (within its 80-150 range), so no row shows it cut.
    const int time_text = fontMetrics().horizontalAdvance(q(local_time_text(0))) +
                          fontMetrics().horizontalAdvance("MM");
    // For example, a 110-pixel date plus 24 for "MM" gives 134 and stays as it is; a total of 100
    // would be raised to 120.
    setColumnWidth(COL_TIME, std::clamp(time_text, 120, 150));
    setColumnWidth(COL_SIZE, 97);
    setColumnWidth(COL_BUTTONS, 90);
    header()->setSectionResizeMode(COL_BUTTONS, QHeaderView::Fixed);
    header()->setStretchLastSection(false);
    headerItem()->setTextAlignment(COL_BUTTONS, Qt::AlignCenter);
    setItemDelegateForColumn(COL_BUTTONS, new ButtonCellDelegate(this));
    // Each column keeps to its range of widths.
    connect(header(), &QHeaderView::sectionResized, this, [this](int column, int, int width) {
        // Title 100 to 300, time and size 80 to 150, and the button column fixed at 90.
        static constexpr int kMin[] = {100, 80, 80, 90}, kMax[] = {300, 150, 150, 90};
        if (column < 0 || column > COL_BUTTONS) return;
        int kept = std::clamp(width, kMin[column], kMax[column]);
        // Resizing back fires sectionResized again, now within range, so there is no further
        // resize.
        if (kept != width) header()->resizeSection(column, kept);
    });
}

TVideoRow* TVideoListView::Row(int index) const {
    // Every top-level item is taken to be a TVideoRow.
    return static_cast<TVideoRow*>(topLevelItem(index));
}

std::vector<TVideoRow*> TVideoListView::Rows() const {
    std::vector<TVideoRow*> rows;
    for (int i = 0; i < topLevelItemCount(); ++i) rows.push_back(Row(i));
    return rows;
}

std::vector<TVideoRow*> TVideoListView::SelectedRows() const {
    // In the list's order, not in the order of selecting.
    std::vector<TVideoRow*> rows;
    for (TVideoRow* row : Rows())
        if (row->isSelected()) rows.push_back(row);
    return rows;
}

void TVideoListView::keyPressEvent(QKeyEvent* e) {
    // Only a plain F2 counts; editing by the list is off, so renaming goes out through
    // RenameRequested.
    if (e->key() == Qt::Key_F2 && e->modifiers() == Qt::NoModifier) {
        if (auto* row = static_cast<TVideoRow*>(currentItem())) emit RenameRequested(row);
        return;
    }
    QTreeWidget::keyPressEvent(e);  // Ctrl+A selects all
}

void TVideoListView::mousePressEvent(QMouseEvent* e) {
    // The press point is kept for the drag-distance check, and a press on empty space never starts
    // a drag.
    press_pos_ = e->position().toPoint();
    pressed_on_row_ = itemAt(press_pos_) != nullptr;
    QTreeWidget::mousePressEvent(e);
}

void TVideoListView::mouseMoveEvent(QMouseEvent* e) {
    // Hovering is reported only with no button held; the row is null over empty space.
    if (e->buttons() == Qt::NoButton) {
        emit RowHovered(static_cast<TVideoRow*>(itemAt(e->position().toPoint())));
    } else if ((e->buttons() & Qt::LeftButton) && state() != EditingState &&
               (e->position().toPoint() - press_pos_).manhattanLength() >= DRAG_START_DISTANCE &&
               pressed_on_row_) {
        // Our own distance, not the desktop's.
        startDrag(Qt::CopyAction);
        // After the drag's exec ends, the view returns to no state instead of carrying on the
        // press's selection behaviour.
        setState(NoState);
        return;
    }
    QTreeWidget::mouseMoveEvent(e);
}

bool TVideoListView::HoverEnds(const QPoint& at) const {
    // Hovering ends only for a point outside the contents rectangle and at least
    // HOVER_LEAVE_MARGIN down from the top.
    return at.y() >= HOVER_LEAVE_MARGIN && !contentsRect().contains(at);
}

bool TVideoListView::viewportEvent(QEvent* e) {
    // The cursor's position when the Leave event arrives decides, mapped into this view's
    // coordinates.
    if (e->type() == QEvent::Leave && HoverEnds(mapFromGlobal(QCursor::pos()))) emit HoverLeft();
    return QTreeWidget::viewportEvent(e);
}

void TVideoListView::startDrag(Qt::DropActions) {
    TDraggedVideos videos;
    // The rows come in list order, and an empty selection starts no drag.
    for (TVideoRow* row : SelectedRows()) videos.emplace_back(row->Path(), row->Caption());
    if (videos.empty()) return;
    // exec blocks until the drop ends; the QDrag has this view as its parent.
    make_video_drag_object(this, videos, font())->exec(Qt::CopyAction);
}

}  // namespace tarvospeed
