/*
 * Starts the tray program and keeps it to one running instance. After setting up logging it clears
 * the start log, builds the window, then sends a message over IPC. If no server answers, this
 * instance starts listening, checks its files and finishes the window's setup. If the message is
 * delivered, another instance is running, so this one hides its icon and ends with code 3. The
 * event loop runs only when a system tray exists.
 */
#include "CRegedit.h"
#include "backend/CStableDiffusionManger.h"
#include "bridge/OpenFilesLimit.h"
#include "shell/CForm.h"
#include "shell/IPCClient.h"
#include "shell/IPCServer.h"
#include "shell/LogFile.h"
#include "support/DebugPrefix.h"
#include "support/ModalBox.h"
#include "support/ProcessExit.h"
#include "support/SettingsReporter.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTextStream>

#include <memory>
#include <string>

namespace {

// Replaces the whole start log with "1".
void reset_start_log(const QString& path)
{
    // WriteOnly truncates, so older contents are dropped; a failure to open is only logged.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        qDebug() << "Ошибка создания файла: " << file.errorString();
        return;
    }
    QTextStream out(&file);
    out << "1";
    out.flush();
    file.close();
    qDebug() << "Файл успешно создан с текстом '1'";
}

// Returns only when every needed setting and file is in place.
void check_startup_files()
{
    QStringList paths;
    // The first missing setting ends the process with code 1.
    for (const char* name : {"path_python_progress_bar", "path_python_tcp_server", "path_qt_systray_gui",
                             "path_stable_difusson_bat", "path_python"}) {
        std::string value;
        if (!CRegedit::ReadPathInstallClient(name, value))
            tb::endProcess(1);
        paths << QString::fromLocal8Bit(value.c_str());
    }
    // The stop tool next to the executable is required as well.
    paths << CForm::ctlrunnerPath();

    for (const QString& path : qAsConst(paths)) {
        if (!QFileInfo(path).isFile()) {
            ModalBox::critical(QStringLiteral("Error"), QStringLiteral("File does not exist: ") + path);
            tb::endProcess(1);
        }
    }
}

} // namespace

int main(int argc, char* argv[])
{
    // Every plug-in connection holds a descriptor: take all the system allows.
    tb::raiseOpenFilesLimit();
    QApplication app(argc, argv);
    LogFile::install();
    installSettingsReporter();

    const QString logPath = startLogPath();
    reset_start_log(logPath);
    // More than one runtime error shows a box pointing at the start log; startup continues either
    // way.
    const int runtimeErrors = countRuntimeErrors();
    qDebug() << runtimeErrors << runtimeErrors;
    if (runtimeErrors > 1)
        ModalBox::critical(QStringLiteral("Ошибка"),
                           QStringLiteral("An error occurred, details in the log file:") + logPath);

    CForm form;
    form.update_tree();

    auto server = std::make_shared<IPC::Server>();
    auto client = std::make_shared<IPC::Client>();
    // A raw pointer for the lambda; server stays owned by main for its whole run.
    IPC::Server* listener = server.get();

    // Runs in the instance that is already running, when a later one makes contact.
    server->setCallback([&form] {
        qCritical().noquote() << QStringLiteral("Recov Msg. Open old App. '%1'").arg(form.instanceNumber());
        form.showMessage();
    });
    client->setNoServerCallback([listener, &form] {
        tb::shortPrefix(qDebug(), "operator()", "] : [ContinueInit]");
        listener->start();
        check_startup_files();
        form.ContinueInit();
    });
    client->setMessageCallback([&form, &argc, argv] {
        qCritical().noquote() << QStringLiteral("[main] : the message from opening the form was sent "
                                                "successfully. end the current process '%1'")
                                     .arg(form.instanceNumber());
        // argv is in the local 8-bit encoding (the ANSI code page on Windows).
        if (argc > 1)
            tb::shortPrefix(qDebug(), "operator()", "] : ").noquote() << QString::fromLocal8Bit(argv[1]);
        form.hide_icon();
        tb::endProcess(3);
    });

    // The callbacks are all set before this call, so each is in place whichever outcome follows.
    client->send();

    Q_INIT_RESOURCE(shell);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        // The window is never shown, so closing windows must not end the event loop.
        QApplication::setQuitOnLastWindowClosed(false);
        return app.exec();
    }
    // Without a tray there is nowhere to show the icon, and the program ends with 1.
    ModalBox::critical(QObject::tr("Systray"),
                       QObject::tr("I couldn't detect any system tray on this system."));
    return 1;
}
