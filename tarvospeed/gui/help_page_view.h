// brsMain: the maker's help page on the right side of the main window, in the
// place of the video list until a tag node is picked.
//
// A rich-text browser (QTextBrowser), not a browser engine: the help page is a
// document to read, and Qt's HTML subset with its style sheets shows one
// without a web engine joining the program. The address is a deployment value
// ([web] help_page of "tarvospeed.ini"): a file path or "file:" URL is read
// from disk, an "http:" or "https:" page is fetched, and so are the pictures
// it names (relative ones against the page's address). Scripts, frames and
// plug-ins are not run. A link the user follows opens in the desktop's web
// browser (LinkOpened).
//
// Navigate() ends in exactly one of Loaded and LoadFailed: at once for an
// empty address or a local file that cannot be read, after the answer for a
// remote page (a status of 400 or more, or no answer within
// HELP_PAGE_TIMEOUT_MS, fails).
#pragma once

#include <QNetworkAccessManager>
#include <QSet>
#include <QTextBrowser>
#include <QUrl>

namespace tarvospeed {

constexpr int HELP_PAGE_TIMEOUT_MS = 15000;

class THelpPageView : public QTextBrowser {
    Q_OBJECT
  public:
    explicit THelpPageView(QWidget* parent = nullptr);

    // `address`: a URL, an absolute path, or a path below `folder` (the
    // application folder, with its trailing slash).
    void Navigate(const QString& address, const QString& folder);
    // The address of the page shown ("" while none is).
    QUrl PageUrl() const { return shown_ ? page_url_ : QUrl(); }
    QVariant loadResource(int type, const QUrl& name) override;

  signals:
    void Loaded();
    void LoadFailed(const QString& reason);
    void LinkOpened(const QUrl& url);

  private:
    void ShowPage(const QByteArray& data, const QString& content_type);
    void FetchPicture(const QUrl& name, const QUrl& url);

    QNetworkAccessManager net_;
    QUrl page_url_;
    bool shown_ = false;
    int navigation_ = 0;    // answers of an earlier navigation are dropped
    QSet<QUrl> requested_;  // pictures asked for on the network
};

}  // namespace tarvospeed
