// TfrmSetting ("参数设置") with its frame TfraConfig: the cache folder, the
// space limit, the auto-start, the proxy's acceleration of HTML5 video and
// HTTPS interception (the switch, the site list and a line naming the
// browser stores that hold the local authority). Saving writes the registry
// (and the autostart entry) through the core, and offers to restart the
// helpers when the folder or the limit changed.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <functional>

#include "frm_waiting.h"
#include "speed/https_setting.h"
#include "speed/speed_core.h"

namespace tarvospeed {

class TfraConfig : public QWidget {
    Q_OBJECT
  public:
    explicit TfraConfig(QWidget* parent = nullptr);
    // Loads the registry into the fields.
    void LoadConfig(const std::string& program_folder);
    // Checks the fields with the messages; true when they may be saved.
    bool Validate();
    void UpdateSpaceLabel();

    QLineEdit* edtTempPath;
    QPushButton* btnBrowse;
    QSpinBox* edtMaxSpace;
    QLabel* lblDiskSpace;
    QCheckBox* chkStart;
    QCheckBox* chkFast;        // the proxy's fast schedule
    QCheckBox* chkAccelRange;  // tarvoproxy.ini [proxy] accel_range
    QCheckBox* chkHttps;
    QLineEdit* edtHttpsHosts;
    QLabel* lblHttpsStores;

    TSettingData Loaded, Edited;
    THttpsSetting HttpsLoaded;
    // Seam: runs tarvo-ca with a command (RunTarvoCa by default).
    std::function<int(const std::string& command, std::string& out)> RunCa;
    // Shows which stores hold the authority ("tarvo-ca status").
    void UpdateStoresLabel();
    std::int64_t FreeBytes = 0;
    // Seam: shows a message (a message box by default).
    std::function<void(const QString& text)> Message;
};

class TfrmSetting : public QDialog {
    Q_OBJECT
  public:
    TfrmSetting(TSpeedCore& core, std::string program_folder, std::string program_path,
                QWidget* parent = nullptr);
    void ShowSettings();  // loads the frame; the dialog may be closed again
    // Save (btnOk): validates, writes, asks about the restart. true when saved.
    bool Save();
    // While the last save attempt was invalid, the window's X and Esc do not
    // close it (the invalid value would silently stand in the fields); Save
    // with valid values or Cancel does.
    bool CloseRefused() const { return last_save_invalid_; }
    void reject() override;

    TfraConfig* fraConfig;
    QPushButton* btnOk;
    QPushButton* btnCancel;
    TfrmWaiting* Waiting;
    // Seam: the restart question; true for "是".
    std::function<bool(const QString& text)> Ask;

  protected:
    void closeEvent(QCloseEvent* e) override;

  private:
    // Writes a changed [https] setting, takes the old authority out of the
    // stores and, once the restarted proxy made the new one, puts it in.
    void SaveHttps();

    TSpeedCore& core_;
    std::string folder_, program_path_;
    bool last_save_invalid_ = false;
};

}  // namespace tarvospeed
