/*
 * A frameless, application-modal dialog with the product name, the version text from
 * ProgramVersionText and the given link. The link label's events reach eventFilter, which colours
 * the label red under the mouse and blue otherwise. On a mouse release it opens the label's text
 * as a URL, and an empty link is never opened.
 */
#include "frm_about.h"

#include <QDesktopServices>
#include <QEvent>
#include <QGridLayout>
#include <QUrl>

namespace tarvospeed {

TfrmAbout::TfrmAbout(const QString& link, const TProgramVersion& version, QWidget* parent)
    : TfrmBase(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setObjectName("frmAbout");
    setWindowTitle("关于产品");
    setWindowModality(Qt::ApplicationModal);
    resize(446, 185);
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel("产品名称： 塔沃—视频加速器", this), 0, 0, 1, 2);
    lblVersion = new QLabel(
        QString("当前版本：") + QString::fromStdString(ProgramVersionText(version)), this);
    lblVersion->setObjectName("lblVersion");
    grid->addWidget(lblVersion, 1, 0, 1, 2);
    grid->addWidget(new QLabel("产品主页： ", this), 2, 0);
    lblLink = new QLabel(link, this);
    lblLink->setObjectName("lblLink");
    lblLink->setCursor(Qt::PointingHandCursor);
    lblLink->setStyleSheet("color: blue;");
    // Routes the label's events through eventFilter below.
    lblLink->installEventFilter(this);
    grid->addWidget(lblLink, 2, 1);
    btnClose = new QPushButton("关闭", this);
    btnClose->setObjectName("btnClose");
    grid->addWidget(btnClose, 3, 1, Qt::AlignRight);
    connect(btnClose, &QPushButton::clicked, this, &QWidget::close);
}

bool TfrmAbout::eventFilter(QObject* o, QEvent* e) {
    if (o == lblLink) {
        if (e->type() == QEvent::Enter) lblLink->setStyleSheet("color: red;");
        if (e->type() == QEvent::Leave) lblLink->setStyleSheet("color: blue;");
        if (e->type() == QEvent::MouseButtonRelease && !lblLink->text().isEmpty())
            QDesktopServices::openUrl(QUrl(lblLink->text()));
    }
    // The result is left to the base class's filter, so nothing here consumes the event.
    return TfrmBase::eventFilter(o, e);
}

}  // namespace tarvospeed
