/*
 * A borderless, always-on-top tool window that shows a header and a text for a few seconds.
 * ShowAlert fills both labels, sizes the window to them and places it 8 pixels in from the lower
 * right corner of the primary screen's free area. It then starts the single-shot timer that hides
 * the window after ALERT_SHOW_MS; calling ShowAlert again while the window is shown restarts that
 * countdown. The close button only hides the window, while a left click hides it and emits
 * Clicked.
 */
#include "desktop_alert.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>

namespace tarvospeed {

TDesktopAlert::TDesktopAlert(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("alrtDesktop");
    // The window appears without taking focus from the window the user is working in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(255, 255, 225));
    setPalette(p);
    lblHeader = new QLabel(this);
    lblHeader->setObjectName("lblHeader");
    QFont bold = lblHeader->font();
    bold.setBold(true);
    lblHeader->setFont(bold);
    lblText = new QLabel(this);
    lblText->setObjectName("lblText");
    btnClose = new QToolButton(this);
    btnClose->setObjectName("btnClose");
    btnClose->setText("×");
    btnClose->setAutoRaise(true);
    auto* grid = new QGridLayout(this);
    grid->addWidget(lblHeader, 0, 0);
    grid->addWidget(btnClose, 0, 1, Qt::AlignRight | Qt::AlignTop);
    grid->addWidget(lblText, 1, 0, 1, 2);
    timHide.setSingleShot(true);
    timHide.setInterval(ALERT_SHOW_MS);
    connect(&timHide, &QTimer::timeout, this, &QWidget::hide);
    connect(btnClose, &QToolButton::clicked, this, &QWidget::hide);
}

void TDesktopAlert::ShowAlert(const QString& header, const QString& text) {
    lblHeader->setText(header);
    lblText->setText(text.trimmed());
    adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        move(area.right() - width() - 8, area.bottom() - height() - 8);
    }
    show();
    raise();
    timHide.start();
}

void TDesktopAlert::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) {
        hide();
        emit Clicked();
    }
}

}  // namespace tarvospeed
