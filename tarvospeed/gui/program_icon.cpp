#include "program_icon.h"

#include <QApplication>
#include <QFile>
#include <QImageReader>
#include <QStyle>

#include "platform/self.h"

namespace tarvospeed {

QIcon program_icon() {
    const QString folder = QString::fromStdString(platform::program_folder());
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        const QString png = folder + QString("tarvospeed-%1.png").arg(size);
        if (QFile::exists(png)) icon.addFile(png, QSize(size, size));
    }
    // A QIcon of an SVG file is not null even when no plugin can draw it: it
    // is only added where the SVG reader exists.
    const QString svg = folder + "tarvospeed.svg";
    if (QFile::exists(svg) && QImageReader::supportedImageFormats().contains("svg"))
        icon.addFile(svg);
    if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
    return icon;
}

}  // namespace tarvospeed
