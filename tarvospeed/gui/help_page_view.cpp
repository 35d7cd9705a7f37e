/*
 * Shows a help page in a QTextBrowser. Navigate reads a local file at once or fetches a web page
 * through net_, and both paths end in ShowPage, which decodes the bytes, shows them as HTML or
 * plain text and emits Loaded. Each Navigate raises navigation_, and every network answer carries
 * the count it was started under, so answers for an earlier page drop themselves. loadResource
 * resolves pictures and style sheets against page_url_: local ones are read from disk on the spot,
 * while web pictures are fetched once per page by FetchPicture and added to the document when they
 * arrive.
 */
#include "help_page_view.h"

#include <QImage>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>

#include "platform/file.h"
#include "platform/self.h"  // last_error_text
#include "speed/gbk_xml.h"

namespace tarvospeed {

namespace {

bool is_web(const QUrl& url) { return url.scheme() == "http" || url.scheme() == "https"; }

// The server's charset first, then the page's own (a byte order mark or its
// meta tag); a charset this Qt cannot decode is taken for the maker's GBK.
QString decode_page(const QByteArray& data, const QString& content_type) {
    // The search ignores case, so "Charset=" counts too. The name runs from the 8 characters of
    // "charset=" to the next ';'. For example, "text/html; charset=\"UTF-8\"; x" gives UTF-8 once
    // the quotes are removed.
    const qsizetype at = content_type.indexOf("charset=", 0, Qt::CaseInsensitive);
    if (at >= 0) {
        QString name = content_type.mid(at + 8).section(';', 0, 0).trimmed();
        name.remove('"');
        // An unknown name makes an invalid decoder, and then the page's own hints are tried.
        QStringDecoder decoder(name.toLatin1().constData());
        if (decoder.isValid()) return decoder(data);
    }
    // When the page names no charset this decoder is UTF-8, so the GBK step below is reached only
    // when the named charset is one this Qt cannot decode.
    QStringDecoder decoder = QStringDecoder::decoderForHtml(data);
    if (decoder.isValid()) return decoder(data);
    std::string utf8;
    // A return of 0 from gbk_to_utf8 is taken as success; otherwise the bytes are read as UTF-8 as
    // the last resort.
    if (gbk_to_utf8(data.toStdString(), utf8) == 0) return QString::fromStdString(utf8);
    return QString::fromUtf8(data);
}

// Reads the whole file behind a local URL into out and returns 0. On a failed read it returns -1
// and leaves out untouched.
int read_local(const QUrl& url, QByteArray& out) {
    std::string data;
    if (platform::file_read_all(url.toLocalFile().toStdString().c_str(), data) != 0) return -1;
    out = QByteArray(data.data(), static_cast<qsizetype>(data.size()));
    return 0;
}

}  // namespace

THelpPageView::THelpPageView(QWidget* parent) : QTextBrowser(parent) {
    setObjectName("brsMain");
    // The browser does not follow links itself; the anchorClicked handler below decides.
    setOpenLinks(false);
    setFrameShape(QFrame::NoFrame);
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) {
        // A link with a fragment that resolves to the page shown, such as "#setup" or
        // "help.html#setup" on help.html, only scrolls. Both sides drop their fragments before
        // comparing.
        if (link.hasFragment() && page_url_.resolved(link).adjusted(QUrl::RemoveFragment) ==
                                      page_url_.adjusted(QUrl::RemoveFragment)) {
            scrollToAnchor(link.fragment());  // a place on this page
            return;
        }
        // The link is resolved against page_url_, so the receiver gets an absolute address even
        // for a relative link.
        emit LinkOpened(page_url_.resolved(link));
    });
}

void THelpPageView::Navigate(const QString& address, const QString& folder) {
    // Raising the count first makes any reply still pending for an earlier page drop itself.
    // Setting shown_ to false keeps PageUrl empty until this page shows, and clearing requested_
    // lets the new page fetch its pictures again.
    ++navigation_;
    shown_ = false;
    requested_.clear();
    const QString text = address.trimmed();
    if (text.isEmpty()) {
        page_url_.clear();
        clear();
        emit LoadFailed("no help page address");
        return;
    }
    const QUrl url(text);
    if (is_web(url)) {
        page_url_ = url;
        QNetworkRequest request(url);
        request.setTransferTimeout(HELP_PAGE_TIMEOUT_MS);
        QNetworkReply* reply = net_.get(request);
        // The count is copied into the lambda and compared with navigation_ when the reply
        // finishes.
        const int navigation = navigation_;
        connect(reply, &QNetworkReply::finished, this, [this, reply, navigation] {
            // deleteLater comes before any early return, so a stale or failed reply is freed too.
            reply->deleteLater();
            if (navigation != navigation_) return;  // another page was asked for since
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // A transfer timeout also arrives here as an error. A status of 400 or more fails even
            // when the network layer reports no error.
            if (reply->error() != QNetworkReply::NoError || status >= 400) {
                clear();
                emit LoadFailed(reply->errorString());
                return;
            }
            page_url_ = reply->url();  // after redirects: relative names resolve against it
            ShowPage(reply->readAll(),
                     reply->header(QNetworkRequest::ContentTypeHeader).toString());
        });
        return;
    }
    // A file: a "file:" URL, an absolute path, or a path below the folder.
    if (url.isLocalFile())
        page_url_ = url;
    else if (text.startsWith('/'))
        page_url_ = QUrl::fromLocalFile(text);
    else
        page_url_ = QUrl::fromLocalFile(folder + text);
    // A local file is read synchronously, so Loaded or LoadFailed is emitted before Navigate
    // returns.
    QByteArray data;
    if (read_local(page_url_, data) != 0) {
        clear();
        emit LoadFailed(QString::fromStdString(platform::last_error_text()));
        return;
    }
    // A file has no server charset, so decoding goes by the page's own hints.
    ShowPage(data, "");
}

void THelpPageView::ShowPage(const QByteArray& data, const QString& content_type) {
    const QString html = decode_page(data, content_type);
    // Qt's heuristic decides; text without markup is shown as plain text and keeps its line
    // breaks.
    if (Qt::mightBeRichText(html))
        setHtml(html);
    else
        setPlainText(html);
    // shown_ is set only here, so PageUrl stays empty after a failed load.
    shown_ = true;
    emit Loaded();
}

QVariant THelpPageView::loadResource(int type, const QUrl& name) {
    // The document asks with names as the page writes them. Resolving them against page_url_ turns
    // "img/a.png" on a page in help/ into help/img/a.png.
    const QUrl url = page_url_.resolved(name);
    if (url.isLocalFile() &&
        (type == QTextDocument::ImageResource || type == QTextDocument::StyleSheetResource)) {
        QByteArray data;
        if (read_local(url, data) == 0) return data;
        return {};
    }
    // Only pictures are fetched from the web; web style sheets and other kinds fall through to the
    // base class.
    if (is_web(url) && type == QTextDocument::ImageResource) {
        // Shown when it arrives; until then the page lays out without it.
        FetchPicture(name, url);
        return {};
    }
    return QTextBrowser::loadResource(type, name);
}

void THelpPageView::FetchPicture(const QUrl& name, const QUrl& url) {
    // requested_ keeps a picture from being fetched twice when layout asks again; Navigate clears
    // it.
    if (requested_.contains(url)) return;
    requested_.insert(url);
    QNetworkRequest request(url);
    request.setTransferTimeout(HELP_PAGE_TIMEOUT_MS);
    QNetworkReply* reply = net_.get(request);
    const int navigation = navigation_;
    // name is captured, not url, so the picture is registered under the name the document asked
    // for and the next lookup finds it directly.
    connect(reply, &QNetworkReply::finished, this, [this, reply, navigation, name] {
        reply->deleteLater();
        // A picture for an earlier page, or a failed transfer, is dropped silently, and the page
        // keeps its layout without it.
        if (navigation != navigation_ || reply->error() != QNetworkReply::NoError) return;
        QImage picture;
        if (!picture.loadFromData(reply->readAll())) return;
        document()->addResource(QTextDocument::ImageResource, name, picture);
        // Marking the whole document dirty lays it out again with the picture's real size; a
        // repaint alone would keep the old layout.
        document()->markContentsDirty(0, document()->characterCount());
        viewport()->update();
    });
}

}  // namespace tarvospeed
