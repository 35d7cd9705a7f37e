// TfrmAbout: the about box, shown modally from the tray menu, with the
// build's version (speed/program_version.h). The link is the maker's download
// page, a deployment value ([web] download_page of "tarvospeed.ini"; none when
// unset).
#pragma once

#include <QLabel>
#include <QPushButton>

#include "frm_base.h"
#include "speed/program_version.h"

namespace tarvospeed {

class TfrmAbout : public TfrmBase {
    Q_OBJECT
  public:
    // `version`: the build's, as ProgramVersion() gives it.
    TfrmAbout(const QString& link, const TProgramVersion& version, QWidget* parent = nullptr);

    QLabel* lblVersion;
    QLabel* lblLink;
    QPushButton* btnClose;

  protected:
    bool eventFilter(QObject* o, QEvent* e) override;
};

}  // namespace tarvospeed
