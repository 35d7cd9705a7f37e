/*
 * The settings dialog and its frame. TfraConfig holds the fields: LoadConfig fills them from the
 * stored settings, the proxy switch and the HTTPS setting, and Validate checks the folder and the
 * space limit. TfrmSetting's Save validates, writes the edited copy back and updates the core's
 * cache path. When the folder, the limit or the fast schedule changed, it asks whether to restart
 * acceleration, and SaveHttps then handles the HTTPS part separately. Loaded keeps what was read
 * and Edited what will be written, so their difference decides the question asked; a failed save
 * keeps the dialog open until a valid save or Cancel.
 */
#include "frm_setting.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QThread>

#include "speed/config_store.h"
#include "speed/proxy_switch.h"
#include "speed/text_util.h"
#include "speed/video_manager.h"

namespace tarvospeed {

namespace {

constexpr const char* CAPTION = "塔沃视频加速器";

}  // namespace

TfraConfig::TfraConfig(QWidget* parent) : QWidget(parent) {
    setObjectName("fraConfig");
    // The path box takes the width; the button and the label keep to their
    // text, the free-space label on a row of its own beside the spin box.
    auto* grid = new QGridLayout(this);
    grid->setColumnStretch(1, 1);
    grid->addWidget(new QLabel("将视频保存到: ", this), 0, 0);
    edtTempPath = new QLineEdit(this);
    edtTempPath->setObjectName("edtTempPath");
    edtTempPath->setMaxLength(260);
    edtTempPath->setMinimumWidth(fontMetrics().averageCharWidth() * 40);
    grid->addWidget(edtTempPath, 0, 1);
    btnBrowse = new QPushButton("浏览(&B)", this);
    btnBrowse->setObjectName("btnBrowse");
    btnBrowse->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    grid->addWidget(btnBrowse, 0, 2);
    grid->addWidget(new QLabel("下载文件占用磁盘不超过:", this), 1, 0);
    edtMaxSpace = new QSpinBox(this);
    edtMaxSpace->setObjectName("edtMaxSpace");
    edtMaxSpace->setRange(0, 1 << 30);
    edtMaxSpace->setValue(100);
    edtMaxSpace->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    edtMaxSpace->setMinimumWidth(fontMetrics().horizontalAdvance("0000000000") + 30);
    lblDiskSpace = new QLabel("M ( 最小100M)", this);
    lblDiskSpace->setObjectName("lblDiskSpace");
    auto* space = new QHBoxLayout;
    space->addWidget(edtMaxSpace);
    space->addWidget(lblDiskSpace, 1);
    grid->addLayout(space, 1, 1, 1, 2);
    chkStart = new QCheckBox("开机自动启动塔沃加速器", this);
    chkStart->setObjectName("chkStart");
    grid->addWidget(chkStart, 2, 0, 1, 3);
    chkFast = new QCheckBox("快速下载：一开始就打开全部连接", this);
    chkFast->setObjectName("chkFast");
    grid->addWidget(chkFast, 3, 0, 1, 3);
    chkAccelRange = new QCheckBox("加速网页中的HTML5视频(拖动进度时从缓存播放)", this);
    chkAccelRange->setObjectName("chkAccelRange");
    grid->addWidget(chkAccelRange, 4, 0, 1, 3);
    chkHttps = new QCheckBox("加速以下 HTTPS 网站 (本机证书只能为这些网站签名)", this);
    chkHttps->setObjectName("chkHttps");
    grid->addWidget(chkHttps, 5, 0, 1, 3);
    edtHttpsHosts = new QLineEdit(this);
    edtHttpsHosts->setObjectName("edtHttpsHosts");
    edtHttpsHosts->setPlaceholderText("video.example.com;cdn.example.net:8443");
    grid->addWidget(edtHttpsHosts, 6, 0, 1, 3);
    lblHttpsStores = new QLabel(this);
    lblHttpsStores->setObjectName("lblHttpsStores");
    grid->addWidget(lblHttpsStores, 7, 0, 1, 3);
    Message = [this](const QString& text) { QMessageBox::information(this, CAPTION, text); };
    connect(edtTempPath, &QLineEdit::textChanged, this, [this] { UpdateSpaceLabel(); });
    connect(btnBrowse, &QPushButton::clicked, this, [this] {
        // Reopens the folder chooser until the chosen folder passes FolderCheck or the user
        // cancels; each refusal first shows FolderCheck's message.
        for (;;) {
            QString dir = QFileDialog::getExistingDirectory(
                this, "请选择一个目录用于保存您使用加速器下载的视频文件。",
                QString::fromStdString(Edited.CachePath));
            if (dir.isEmpty()) return;
            std::string message;
            if (FolderCheck(dir.toStdString(), false, message)) {
                edtTempPath->setText(dir);
                Edited.CachePath = with_slash(dir.toStdString());
                return;
            }
            Message(QString::fromStdString(message));
        }
    });
}

void TfraConfig::UpdateStoresLabel() {
    std::string out;
    if (RunCa) RunCa("status", out);
    lblHttpsStores->setText(QString::fromStdString(HttpsStoresText(out)));
}

void TfraConfig::LoadConfig(const std::string& program_folder) {
    // A RunCa set beforehand, by a test for instance, is kept; only an unset one gets the default,
    // which calls RunTarvoCa with this folder.
    if (!RunCa)
        RunCa = [program_folder](const std::string& command, std::string& out) {
            return RunTarvoCa(program_folder, command, out);
        };
    chkStart->setChecked(ReadAutoStart());
    chkAccelRange->setChecked(
        ReadProxySwitch(program_folder, PROXY_SWITCH_SECTION, PROXY_SWITCH_ACCEL_RANGE));
    HttpsLoaded = ReadHttpsSetting(program_folder);
    chkHttps->setChecked(HttpsLoaded.Intercept);
    edtHttpsHosts->setText(QString::fromStdString(HttpsLoaded.Hosts));
    UpdateStoresLabel();
    // Reset first so that no value from an earlier load survives where LoadSettings and
    // LoadProxySettings leave a field unset.
    Loaded = TSettingData{};
    LoadSettings(Loaded, program_folder);
    LoadProxySettings(Loaded, program_folder);
    // Defaults for a first run: the cache subfolder of the program folder, and
    // DEFAULT_MAX_SPACE_MB.
    if (Loaded.CachePath.empty()) Loaded.CachePath = program_folder + "cache/";
    if (Loaded.MaxSpace == 0) Loaded.MaxSpace = DEFAULT_MAX_SPACE_MB;
    Edited = Loaded;
    edtTempPath->setText(QString::fromStdString(Edited.CachePath));
    // The box shows at least MIN_SPACE_MB, so a stored smaller limit counts as changed on the next
    // save, because Loaded still holds the smaller value.
    edtMaxSpace->setValue(std::max(Edited.MaxSpace, MIN_SPACE_MB));
    chkFast->setChecked(Edited.FastSchedule);
    edtTempPath->setFocus();
    edtTempPath->selectAll();
    // Refreshes FreeBytes for the loaded path, which Validate compares the limit against.
    UpdateSpaceLabel();
}

void TfraConfig::UpdateSpaceLabel() {
    // FreeBytes follows the path text as typed, keystroke by keystroke. Example: 5368709120 free
    // bytes divided by 1048576 shows as 5120 with two decimals.
    FreeBytes = TVideoManager::FolderFreeBytes(edtTempPath->text().toStdString());
    // "%n M": separators and two decimals, as the status bar shows it.
    lblDiskSpace->setText(QString("M   (最小100M, 目前剩余磁盘空间为: %1 M)")
                              .arg(QString::fromStdString(
                                  format_number(static_cast<double>(FreeBytes) / 1048576.0, 2))));
}

// Checks in this order: a non-empty path that passes FolderCheck, then a limit of at least
// MIN_SPACE_MB, then a limit that fits in FreeBytes. The first failure shows its message, moves
// focus where it applies and returns false.
bool TfraConfig::Validate() {
    std::string path = edtTempPath->text().trimmed().toStdString();
    bool ok = true;
    if (path.empty()) {
        Message("请选定或输入保存视频的文件路径");
        ok = false;
    } else {
        std::string message;
        if (!FolderCheck(with_slash(path), true, message)) {
            Message(QString::fromStdString(message));
            ok = false;
        }
    }
    if (!ok) {
        edtTempPath->setFocus();
        edtTempPath->selectAll();
        return false;
    }
    int space = edtMaxSpace->value();
    if (space < MIN_SPACE_MB) {
        Message("下载空间最少为100M");
        edtMaxSpace->setFocus();
        edtMaxSpace->selectAll();
        return false;
    }
    // The product is formed in 64 bits, because 2^30 (the spin box's maximum) times 1048576 would
    // overflow int. For 100 the limit is 104857600 bytes.
    if (FreeBytes < static_cast<std::int64_t>(space) * 1024 * 1024) {
        Message("您设置的下载占用空间已经超过了磁盘的剩余空间。");
        return false;
    }
    return true;
}

TfrmSetting::TfrmSetting(TSpeedCore& core, std::string program_folder, std::string program_path,
                         QWidget* parent)
    : QDialog(parent, Qt::WindowStaysOnTopHint),
      core_(core),
      folder_(std::move(program_folder)),
      program_path_(std::move(program_path)) {
    setObjectName("frmSetting");
    setWindowTitle("参数设置");
    resize(612, 280);
    fraConfig = new TfraConfig(this);
    btnOk = new QPushButton("保存(&S)", this);
    btnOk->setObjectName("btnOk");
    btnOk->setDefault(true);
    btnCancel = new QPushButton("取消(&C)", this);
    btnCancel->setObjectName("btnCancel");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOk);
    buttons->addWidget(btnCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(fraConfig);
    layout->addLayout(buttons);
    Waiting = new TfrmWaiting(this);
    Ask = [this](const QString& text) {
        return QMessageBox::question(this, "", text) == QMessageBox::Yes;
    };
    // A failed Save leaves last_save_invalid_ set, which blocks Esc and the window's close until a
    // later Save succeeds or Cancel clears the flag.
    connect(btnOk, &QPushButton::clicked, this, [this] {
        last_save_invalid_ = !Save();
        if (!last_save_invalid_) accept();
    });
    connect(btnCancel, &QPushButton::clicked, this, [this] {
        // Cancel reloads the stored values so the next showing starts from them, and clears the
        // flag before reject so that reject is not refused.
        fraConfig->LoadConfig(folder_);
        last_save_invalid_ = false;
        reject();
    });
}

void TfrmSetting::ShowSettings() {
    last_save_invalid_ = false;
    fraConfig->LoadConfig(folder_);
}

void TfrmSetting::reject() {
    if (!last_save_invalid_) QDialog::reject();
}

void TfrmSetting::closeEvent(QCloseEvent* e) {
    if (last_save_invalid_) {
        e->ignore();
        return;
    }
    QDialog::closeEvent(e);
}

bool TfrmSetting::Save() {
    if (!fraConfig->Validate()) return false;
    TSettingData& edited = fraConfig->Edited;
    edited.CachePath =
        with_slash(full_path(fraConfig->edtTempPath->text().trimmed().toStdString()));
    edited.MaxSpace = fraConfig->edtMaxSpace->value();
    edited.FastSchedule = fraConfig->chkFast->isChecked();
    WriteAutoStart(fraConfig->chkStart->isChecked(), program_path_);
    WriteProxySwitch(folder_, PROXY_SWITCH_SECTION, PROXY_SWITCH_ACCEL_RANGE,
                     fraConfig->chkAccelRange->isChecked());
    SaveSettings(edited);
    if (edited.FastSchedule != fraConfig->Loaded.FastSchedule) SaveProxySettings(edited, folder_);
    // The program-wide settings and the core's manager take the new values at once, before any
    // restart question is asked.
    setting_data() = edited;
    core_.Manager->CachePath = edited.CachePath;

    const TSettingData& loaded = fraConfig->Loaded;
    QString question;
    // Only one question is asked, checked in this order: folder, space limit, fast schedule. The
    // loaded path gets a trailing slash so that a stored path without one still compares equal
    // under same_text.
    if (!same_text(with_slash(loaded.CachePath), edited.CachePath)) {
        question =
            "修改视频文件保存目录不会立即生效，\r\n点击“是”，将终止可能正在进行的视频下载，"
            "并重新启动Quorlen视频加速器，\r\n点击“否”，"
            "对视频文件保存目录的修改将在下次启动视频加速器的时候生效。";
    } else if (loaded.MaxSpace != edited.MaxSpace) {
        question =
            "修改下载磁盘空间限制不会立即生效，\r\n点击“是”，将终止可能正在进行的视频下载，"
            "并重新启动Quorlen视频加速器，\r\n点击“否”，"
            "对下载磁盘空间限制的修改将在下次启动视频加速器的时候生效。";
    } else if (loaded.FastSchedule != edited.FastSchedule) {
        question =
            "修改快速下载设置不会立即生效，\r\n点击“是”，将终止可能正在进行的视频下载，"
            "并重新启动Quorlen视频加速器，\r\n点击“否”，"
            "对快速下载设置的修改将在下次启动视频加速器的时候生效。";
    }
    // On 是, acceleration is stopped, the waiting form is shown and acceleration is started again;
    // with 否, or with nothing changed, nothing restarts.
    if (!question.isEmpty() && Ask(question)) {
        core_.StopAcceleration();
        Waiting->ShowTimed("正在启动加速器,请稍候...", "加速器已成功启动!", 2000);
        core_.StartAcceleration();
    }
    // Edited becomes the new baseline, so a second save without changes asks nothing.
    fraConfig->Loaded = edited;
    SaveHttps();
    return true;
}

void TfrmSetting::SaveHttps() {
    TfraConfig* f = fraConfig;
    THttpsSetting https{f->chkHttps->isChecked(), f->edtHttpsHosts->text().trimmed().toStdString()};
    // An unchanged HTTPS setting leaves the file, the stores and the proxy alone.
    if (https == f->HttpsLoaded) return;
    // A failed write reports it and keeps HttpsLoaded as it was, so the next save tries again.
    if (WriteHttpsSetting(folder_, https) != 0) {
        f->Message("无法写入 tarvoproxy.ini");
        return;
    }
    std::string out;
    // The authority of the old list (or of none) leaves the stores at once:
    // nothing stays trusted that the user no longer asked for.
    f->RunCa("remove", out);
    // Turning interception off, or answering 否, ends with the authority removed and none
    // installed; HttpsLoaded still takes the new setting.
    if (https.Intercept &&
        Ask("HTTPS 网站的设置需要重新启动加速器才能生效，\r\n点击“是”，将终止可能正在进行的视频"
            "下载，并重新启动加速器，再把本机证书安装到浏览器。")) {
        core_.StopAcceleration();
        core_.StartAcceleration();
        // The proxy makes the authority as it starts; install once it is there.
        for (int i = 0; i < 50 && f->RunCa("install", out) != 0; i++) {
            QThread::msleep(200);
            QApplication::processEvents();
        }
    }
    f->HttpsLoaded = https;
    f->UpdateStoresLabel();
}

}  // namespace tarvospeed
