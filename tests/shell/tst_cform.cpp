// The tray window in this process (no tray: QT_QPA_PLATFORM=offscreen): its
// icon table, menu, tool tips and the immediate reactions of its slots.
#include "MessageCapture.h"
#include "SettingsStore.h"
#include "backend/CTreeModel.h"
#include "shell/CForm.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <memory>

namespace {

// The five setting names; initTestCase writes one marker script per name and stores its path under
// that name.
const QStringList valueNames{QStringLiteral("path_python_progress_bar"),
                             QStringLiteral("path_python_tcp_server"), QStringLiteral("path_qt_systray_gui"),
                             QStringLiteral("path_stable_difusson_bat"), QStringLiteral("path_python")};

} // namespace

class TstCForm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void iconResources_data();
    void iconResources();
    void constructedWindowShowsNotRunning();
    void iconTableDrivesIconAndToolTip_data();
    void iconTableDrivesIconAndToolTip();
    void refreshAppliesRecordAndSkipsUnchangedIndex();
    void startShowsLaunchAtOnce();
    void activationReasons_data();
    void activationReasons();
    void instanceNumberAndToolPath();

private:
    QTemporaryDir m_dir;
    std::unique_ptr<MessageCapture> m_capture;
    std::unique_ptr<CForm> m_form;
    // findChild returns the first matching child, so these helpers expect the form to own exactly
    // one combo box (the icon table), one tray icon and one menu.
    QComboBox* table() const { return m_form->findChild<QComboBox*>(); }
    QSystemTrayIcon* tray() const { return m_form->findChild<QSystemTrayIcon*>(); }
    QMenu* menu() const { return m_form->findChild<QMenu*>(); }
    QList<QAction*> actions() const { return menu()->actions(); }
};

#ifdef Q_OS_WIN
// The batch file is started by its path, so it needs its extension.
const QString kScriptSuffix = QStringLiteral(".bat");
#else
// Empty off Windows: the scripts carry a shebang and run by their bare path.
const QString kScriptSuffix;
#endif

// Builds the scripts and the settings store before any CForm exists; the environment then sends
// the form's settings reads, box log, home folder and XDG autostart folders into the temporary
// folder, so the real user's files stay untouched.
void TstCForm::initTestCase()
{
    QVERIFY(m_dir.isValid());
    for (const QString& name : valueNames) {
        const QString target = m_dir.path() + QLatin1Char('/') + name + kScriptSuffix;
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The launch script marks that it ran.
#ifdef Q_OS_WIN
        file.write("@type nul > \"%~f0.ran\"\r\n");
#else
        // The marker is the script's own path plus ".ran", e.g. path_stable_difusson_bat.ran,
        // which startShowsLaunchAtOnce waits for.
        file.write("#!/bin/sh\ntouch \"$0.ran\"\n");
#endif
        file.close();
        // Owner read, write and execute; without the execute bit, starting the script by its path
        // would fail.
        QVERIFY(
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        // The store root is passed explicitly, so this works before TRAYBRIDGE_REGISTRY_ROOT is
        // set below.
        QVERIFY(SettingsStore::write(m_dir.path() + QStringLiteral("/registry"), name, target.toUtf8()));
    }
    qputenv("TRAYBRIDGE_REGISTRY_ROOT", QFile::encodeName(m_dir.path() + QStringLiteral("/registry")));
    qputenv("TRAYBRIDGE_BOX_LOG", QFile::encodeName(m_dir.path() + QStringLiteral("/boxes.log")));
    qputenv("HOME", QFile::encodeName(m_dir.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.path() + QStringLiteral("/config")));
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(m_dir.path() + QStringLiteral("/xdg")));
}

// The capture is made before the form so that messages logged during construction, such as the
// "index= 2" line, are recorded.
void TstCForm::init()
{
    m_capture = std::make_unique<MessageCapture>();
    m_form = std::make_unique<CForm>();
}

void TstCForm::cleanup()
{
    // The form is destroyed while the capture still exists, so its teardown messages are still
    // caught.
    m_form.reset();
    m_capture.reset();
}

void TstCForm::iconResources_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("size");
    QTest::newRow("starting, first") << ":/images/icons8-3-100.png" << 100;
    QTest::newRow("starting, second") << ":/images/icons8-6-100.png" << 100;
    QTest::newRow("not running") << ":/images/cpu.png" << 60;
    QTest::newRow("running") << ":/images/icons8-AI-60.png" << 60;
}

void TstCForm::iconResources()
{
    QFETCH(QString, path);
    QFETCH(int, size);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray png = file.readAll();
    // The eight-byte PNG signature.
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    // IHDR: width, height, 8 bits per channel, colour type 6 (RGB with alpha).
    QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
    QCOMPARE(qFromBigEndian<quint32>(png.constData() + 16), quint32(size));
    QCOMPARE(qFromBigEndian<quint32>(png.constData() + 20), quint32(size));
    QCOMPARE(int(png.at(24)), 8);
    QCOMPARE(int(png.at(25)), 6);

    // Clear at tray size: a solid figure on a transparent ground.
    const QImage image = QImage(path).scaled(22, 22, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    int opaque = 0;
    for (int y = 0; y < 22; ++y)
        for (int x = 0; x < 22; ++x)
            opaque += qAlpha(image.pixel(x, y)) > 200 ? 1 : 0;
    // More than a third of the 484 pixels must be nearly opaque: 484 / 3 is 161 in integer
    // division, so at least 162.
    QVERIFY2(opaque > 22 * 22 / 3, qPrintable(QString::number(opaque)));
    // The top-left corner must be nearly transparent; cpu.png is exempt from this check.
    QVERIFY(qAlpha(image.pixel(0, 0)) < 50 || path.contains(QStringLiteral("cpu")));
}

void TstCForm::constructedWindowShowsNotRunning()
{
    QVERIFY(!m_form->isVisible());
    QCOMPARE(table()->count(), 4);
    // A newly built window starts on the not-running entry, with index 2 among the four.
    QCOMPARE(table()->currentIndex(), int(CTreeModel::IconNotRunning));
    QCOMPARE(tray()->toolTip(), QStringLiteral("stablediffusion is not running"));
    QVERIFY(tray()->isVisible());
    QCOMPARE(tray()->contextMenu(), menu());

    // The original entries first and last; the desktop entries between them.
    const QList<QAction*> entries = actions();
    const QStringList texts{QStringLiteral("stop stablediffusion"),
                            QStringLiteral("start stablediffusion"),
                            QString(),
                            QStringLiteral("Open images folder"),
                            QStringLiteral("Open log file"),
                            QString(),
                            QStringLiteral("Start at login"),
                            QStringLiteral("Show notifications"),
                            QString(),
                            QStringLiteral("&Quit")};
    QCOMPARE(entries.size(), texts.size());
    for (int i = 0; i < texts.size(); ++i) {
        QCOMPARE(entries.at(i)->isSeparator(), texts.at(i).isEmpty());
        QCOMPARE(entries.at(i)->text(), texts.at(i));
        // Only the entries at 6 and 7 ("Start at login" and "Show notifications") are checkable.
        QCOMPARE(entries.at(i)->isCheckable(), i == 6 || i == 7);
    }
    // No autostart entry anywhere; notifications on by default.
    QVERIFY(!entries.at(6)->isChecked());
    QVERIFY(entries.at(7)->isChecked());
    // Until the first refresh both are offered.
    QVERIFY(entries.at(0)->isEnabled());
    QVERIFY(entries.at(1)->isEnabled());
    // Construction logs setIcon exactly once, for index 2.
    QCOMPARE(m_capture->lines().filter(QStringLiteral("index=")),
             QStringList{QStringLiteral("[ void CForm::setIcon(int) ] : index= 2")});
}

// Index 2 is left out: it is already current, so setting it would not change the index and would
// log nothing.
void TstCForm::iconTableDrivesIconAndToolTip_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("toolTip");
    QTest::addColumn<QString>("image");
    QTest::newRow("0") << int(CTreeModel::IconLaunchFirst) << "stablediffusion"
                       << ":/images/icons8-3-100.png";
    QTest::newRow("1") << int(CTreeModel::IconLaunchSecond) << "stablediffusion"
                       << ":/images/icons8-6-100.png";
    QTest::newRow("3") << int(CTreeModel::IconRunning) << "stablediffusion launched"
                       << ":/images/icons8-AI-60.png";
}

void TstCForm::iconTableDrivesIconAndToolTip()
{
    QFETCH(int, index);
    QFETCH(QString, toolTip);
    QFETCH(QString, image);

    // Only the combo box index is changed here; the tray's icon and tool tip follow from it, and
    // the tool tip equals the entry's text.
    table()->setCurrentIndex(index);
    QCOMPARE(tray()->toolTip(), toolTip);
    QCOMPARE(table()->itemText(index), toolTip);
    const QImage shown = tray()->icon().pixmap(48, 48).toImage();
    QCOMPARE(shown, QIcon(image).pixmap(48, 48).toImage());
    // The pictures differ from each other, so the comparison tells them apart.
    QVERIFY(shown != QIcon(QStringLiteral(":/images/cpu.png")).pixmap(48, 48).toImage());
    // Each real index change logs exactly one setIcon line.
    QCOMPARE(m_capture->count(QStringLiteral("index= %1").arg(index)), 1);
}

void TstCForm::refreshAppliesRecordAndSkipsUnchangedIndex()
{
    // With no web UI answering, the first refresh disables stop and keeps start enabled.
    m_form->update_tree();
    QVERIFY(actions().at(1)->isEnabled());
    QVERIFY(!actions().at(0)->isEnabled());
    QCOMPARE(table()->currentIndex(), int(CTreeModel::IconNotRunning));
    for (int i = 0; i < 3; ++i)
        m_form->update_tree();
    // All four refreshes log a line, but the index never changes, so the only "index=" line is
    // still the one from construction.
    QCOMPARE(m_capture->count(QStringLiteral("][ void CForm::update_tree() ] :")), 4);
    QCOMPARE(m_capture->count(QStringLiteral("index=")), 1);
}

void TstCForm::startShowsLaunchAtOnce()
{
    m_form->update_tree();
    const QString ran =
        m_dir.path() + QStringLiteral("/path_stable_difusson_bat") + kScriptSuffix + QStringLiteral(".ran");
    // Any earlier marker is removed so that only this trigger's run counts.
    QFile::remove(ran);

    // Triggering start switches to the first launch picture and disables start before any refresh
    // runs.
    actions().at(1)->trigger();
    QCOMPARE(table()->currentIndex(), int(CTreeModel::IconLaunchFirst));
    QCOMPARE(tray()->toolTip(), QStringLiteral("stablediffusion"));
    QVERIFY(!actions().at(1)->isEnabled());
    // The script runs in a separate process, so its marker appears only after some delay.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(ran), 20000);

    // Each refresh of the followed launch flips between the two starting pictures.
    QList<int> indexes;
    for (int i = 0; i < 4; ++i) {
        m_form->update_tree();
        indexes << table()->currentIndex();
        QCOMPARE(tray()->toolTip(), QStringLiteral("stablediffusion"));
        QVERIFY(!actions().at(1)->isEnabled());
        QVERIFY(actions().at(0)->isEnabled());
    }
    const int first = CTreeModel::IconLaunchFirst;
    const int second = CTreeModel::IconLaunchSecond;
    // Either phase is accepted; the test only requires that the two pictures alternate on every
    // refresh.
    QVERIFY(indexes == (QList<int>{second, first, second, first}) ||
            indexes == (QList<int>{first, second, first, second}));
}

void TstCForm::activationReasons_data()
{
    QTest::addColumn<int>("reason");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("balloon");
    // Only a single click shows the balloon and also runs one refresh; the context reason logs no
    // iconActivated line at all.
    QTest::newRow("single click") << int(QSystemTrayIcon::Trigger) << "] : QSystemTrayIcon::Trigger" << true;
    QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << "] : QSystemTrayIcon::DoubleClick"
                                  << false;
    QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick) << "] : QSystemTrayIcon::MiddleClick"
                                  << false;
    QTest::newRow("context") << int(QSystemTrayIcon::Context) << "" << false;
}

void TstCForm::activationReasons()
{
    QFETCH(int, reason);
    QFETCH(QString, line);
    QFETCH(bool, balloon);

    // Emitting the signal directly calls the form's slot without a real click, which the offscreen
    // platform could not deliver.
    emit tray()->activated(QSystemTrayIcon::ActivationReason(reason));
    const QStringList lines = m_capture->lines().filter(QStringLiteral("CForm::iconActivated"));
    if (line.isEmpty())
        QCOMPARE(lines, QStringList());
    else
        QCOMPARE(lines, QStringList{QStringLiteral(
                                        "[ void CForm::iconActivated(QSystemTrayIcon::ActivationReason) ") +
                                    line});
    QCOMPARE(m_capture->count(QStringLiteral("[ void CForm::showMessage() ] : ")), balloon ? 1 : 0);
    QCOMPARE(m_capture->count(QStringLiteral("][ void CForm::update_tree() ] :")), balloon ? 1 : 0);
}

void TstCForm::instanceNumberAndToolPath()
{
    // The instance number falls in the range 0 to 999999.
    QVERIFY(m_form->instanceNumber() >= 0 && m_form->instanceNumber() < 1000000);
#ifdef Q_OS_WIN
    // The control tool is expected next to the running executable, with ".exe" only on Windows.
    QCOMPARE(CForm::ctlrunnerPath(),
             QCoreApplication::applicationDirPath() + QStringLiteral("/ctlrunner.exe"));
#else
    QCOMPARE(CForm::ctlrunnerPath(), QCoreApplication::applicationDirPath() + QStringLiteral("/ctlrunner"));
#endif
    // Hiding the icon makes the tray invisible and logs its own line once.
    m_form->hide_icon();
    QVERIFY(!tray()->isVisible());
    QCOMPARE(m_capture->count(QStringLiteral("[ void CForm::hide_icon() ]: ")), 1);
}

QTEST_MAIN(TstCForm)
#include "tst_cform.moc"
