// alrtDesktop: the notice of a finished download on a desktop without a tray
// (with one, the tray icon's own message is the notice): a small frameless
// window in the screen's lower right corner with a header and a text. A click
// on it opens the main window; its close button or a few seconds end it.
#pragma once

#include <QLabel>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

namespace tarvospeed {

constexpr int ALERT_SHOW_MS = 8000;

class TDesktopAlert : public QWidget {
    Q_OBJECT
  public:
    explicit TDesktopAlert(QWidget* parent = nullptr);
    void ShowAlert(const QString& header, const QString& text);

    QLabel* lblHeader;
    QLabel* lblText;
    QToolButton* btnClose;
    QTimer timHide;

  signals:
    void Clicked();

  protected:
    void mouseReleaseEvent(QMouseEvent* e) override;
};

}  // namespace tarvospeed
