#include "gui_main.h"

#include <QApplication>
#include <QSessionManager>
#include <cstdlib>
#include <memory>

#include "frm_video_preview.h"
#include "gui_probe.h"
#include "ql_proxy_main.h"
#include "uFrmSmallPlayer.h"

namespace tarvospeed {

int run_gui(TSpeedCore& core, int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("塔沃—视频加速器");
    QApplication::setQuitOnLastWindowClosed(false);
    // The forms in the program's order: the hidden one first, then the main
    // window (with the settings, editor, notice and about box), the player.
    TQlProxyMain hidden(core);
    TfrmVideoPreview main_window(core);
    core.Log.Clear();
    core.Log.Add("program starting:", "after main form created.");
    TfrmSmallPlayer player;
    main_window.SetPlayer(&player);
    core.Log.Add("program starting:", "after all form created.");
    // exit(), not quit(): quit() first asks every window to close, and the
    // main window's close only hides it, which would refuse the end.
    QObject::connect(&main_window, &TfrmVideoPreview::ExitRequested, &app,
                     [] { QCoreApplication::exit(0); });
    std::unique_ptr<TGuiProbe> probe;
    if (const char* folder = std::getenv(GUI_PROBE_ENV); folder && *folder)
        probe = std::make_unique<TGuiProbe>(main_window, folder);

    core.Log.Add("program starting:", "before start service.");
    core.StartAcceleration();
    main_window.UpdateStartItem();
    // The desktop session ending: allowed, and the helpers stopped first.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, [&core, &main_window] {
        main_window.MarkSessionEnding();
        core.Proxy.ServiceStop();
    });
    core.Log.Add("program starting:", "after start service.");
    // A desktop without a tray has no other way to reach the program.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) main_window.ShowMainWindow();
    core.Log.Add("program starting:", "before application.run.");
    int rc = app.exec();
    core.Log.Add("program starting:", "after application.run.");
    probe.reset();
    core.Finish();
    return rc;
}

}  // namespace tarvospeed
