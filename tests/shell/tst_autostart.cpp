// Start at login, both ways, against the real store of the platform: XDG
// autostart folders elsewhere, the registry's Run keys on Windows (under Wine).
#include "shell/Autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

#ifdef Q_OS_WIN
// The per-user Run key; the value under it is named "traybridge", the same name regQuery asks for.
const QString userRun = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString machineRun = QStringLiteral("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");

// The registry as Windows' own reg.exe sees it.
QString regQuery(const QString& key)
{
    // Returns reg's whole output for the "traybridge" value, or an empty string when reg fails,
    // exceeds 60 seconds or exits non-zero, as it does when the value is absent; an empty result
    // therefore means "no entry".
    QProcess reg;
    reg.start(QStringLiteral("reg"),
              {QStringLiteral("query"), key, QStringLiteral("/v"), QStringLiteral("traybridge")});
    if (!reg.waitForFinished(60000) || reg.exitCode() != 0)
        return QString();
    return QString::fromLocal8Bit(reg.readAllStandardOutput());
}

// True only when reg ends within 60 seconds with exit code 0; used to add and delete the
// machine-wide value behind the program's back.
bool regRun(const QStringList& arguments)
{
    QProcess reg;
    reg.start(QStringLiteral("reg"), arguments);
    return reg.waitForFinished(60000) && reg.exitCode() == 0;
}
#endif

} // namespace

class TstAutostart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void userEntryBothWays();
    void systemEntryRespected();

private:
    QTemporaryDir m_dir;
};

// Off Windows both XDG variables point into the temporary folder, so user entries land in
// config/autostart and system entries are looked up in xdg/autostart there; on Windows the real
// registry is used as it stands.
void TstAutostart::initTestCase()
{
    QVERIFY(m_dir.isValid());
#ifndef Q_OS_WIN
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.path() + QStringLiteral("/config")));
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(m_dir.path() + QStringLiteral("/xdg")));
#endif
}

void TstAutostart::userEntryBothWays()
{
    // Precondition: no entry exists yet, so on Windows a "traybridge" value left in the Run key by
    // an earlier run fails the test here.
    QVERIFY(!Autostart::isEnabled());
    QString error;
    QVERIFY2(Autostart::setEnabled(true, &error), qPrintable(error));
    QVERIFY(Autostart::isEnabled());
#ifdef Q_OS_WIN
    const QString value = regQuery(userRun);
    QVERIFY2(value.contains(QLatin1Char('"') +
                            QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) +
                            QLatin1Char('"')),
             qPrintable(value));
#else
    const QString entry = m_dir.path() + QStringLiteral("/config/autostart/traybridge.desktop");
    QFile file(entry);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The Exec line must hold the running executable's own path in double quotes on a line of its
    // own, so the entry starts exactly this binary.
    QVERIFY(file.readAll().contains("\nExec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\"\n"));
#endif
    QVERIFY2(Autostart::setEnabled(false, &error), qPrintable(error));
    QVERIFY(!Autostart::isEnabled());
#ifdef Q_OS_WIN
    QCOMPARE(regQuery(userRun), QString());
#else
    // With no system entry to hide, turning off removes the user file instead of leaving a Hidden
    // entry behind.
    QVERIFY(!QFile::exists(entry));
#endif
}

void TstAutostart::systemEntryRespected()
{
#ifdef Q_OS_WIN
    // Set up for every user: shown as on, and not something a user can turn off.
    QVERIFY(regRun({QStringLiteral("add"), machineRun, QStringLiteral("/v"), QStringLiteral("traybridge"),
                    QStringLiteral("/d"), QStringLiteral("C:\\traybridge\\traybridge.exe"),
                    QStringLiteral("/f")}));
    QVERIFY(Autostart::isEnabled());
    QString error;
    // A machine-wide value cannot be removed by setEnabled(false): it fails, the error names
    // HKEY_LOCAL_MACHINE, and the state stays on.
    QVERIFY(!Autostart::setEnabled(false, &error));
    QVERIFY2(error.contains(QStringLiteral("HKEY_LOCAL_MACHINE")), qPrintable(error));
    QVERIFY(Autostart::isEnabled());
    QVERIFY(regRun({QStringLiteral("delete"), machineRun, QStringLiteral("/v"), QStringLiteral("traybridge"),
                    QStringLiteral("/f")}));
    // Only once reg deletes the machine value does the program report off, so isEnabled reads HKLM
    // as well as HKCU.
    QVERIFY(!Autostart::isEnabled());
#else
    const QString system = m_dir.path() + QStringLiteral("/xdg/autostart/traybridge.desktop");
    QVERIFY(QDir().mkpath(QFileInfo(system).path()));
    QFile file(system);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[Desktop Entry]\nType=Application\nName=traybridge\nExec=traybridge\n");
    file.close();
    // A system entry alone makes isEnabled true, with no user file present.
    QVERIFY(Autostart::isEnabled());

    // Off: a user entry hides it; on again: the user entry goes.
    QString error;
    const QString user = m_dir.path() + QStringLiteral("/config/autostart/traybridge.desktop");
    // Turning off cannot touch the system file, so a user file of the same name carrying
    // Hidden=true is written to mask it.
    QVERIFY2(Autostart::setEnabled(false, &error), qPrintable(error));
    QVERIFY(!Autostart::isEnabled());
    QFile hidden(user);
    QVERIFY(hidden.open(QIODevice::ReadOnly));
    QVERIFY(hidden.readAll().contains("\nHidden=true\n"));
    // Turning on again deletes the masking user file rather than writing a visible one, leaving
    // the system file as the entry that counts.
    QVERIFY2(Autostart::setEnabled(true, &error), qPrintable(error));
    QVERIFY(Autostart::isEnabled());
    QVERIFY(!QFile::exists(user));
    QVERIFY(QFile::exists(system));
    QVERIFY(QFile::remove(system));
    // With neither file left, the state falls back to off.
    QVERIFY(!Autostart::isEnabled());
#endif
}

QTEST_GUILESS_MAIN(TstAutostart)
#include "tst_autostart.moc"
