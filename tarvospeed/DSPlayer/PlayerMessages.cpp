/*
 * Turns the player's last opening result into a warning box that does not block, showing the
 * message, a line break and the file name, and closes any box still open first.
 */
#include "PlayerMessages.h"

QString show_open_message(QWidget* parent, const TMediaPlayer& player, QPointer<QMessageBox>& box) {
    const char* text = player_message(player.LastOpenResult());
    if (!text) return {};
    const QString shown =
        QString::fromUtf8(text) + "\n" + QString::fromStdString(player.FileName());
    if (box) box->close();
    box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(kPlayerCaption), shown,
                          QMessageBox::Ok, parent);
    // The box deletes itself when closed, and the QPointer then reads null, so the next call's
    // close is skipped.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->show();
    return shown;
}
