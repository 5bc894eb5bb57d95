/*
 * Checks Base64::decode against QByteArray::fromBase64, first on fixed texts, some padded oddly or
 * holding characters outside the standard alphabet, then on round trips of random bytes. Every
 * check compares whole outputs, so any byte that differs from Qt's result fails the case.
 */
#include "generation/Base64.h"

#include <QRandomGenerator>
#include <QtTest>

// The fast decoder must give exactly what Qt's decoder gives, for the plain
// form it takes itself and for every other form it hands over.
class TestBase64 : public QObject
{
    Q_OBJECT

private slots:
    void sameBytesAsQt_data();
    void sameBytesAsQt();
    void everyLengthAndPadding();
};

void TestBase64::sameBytesAsQt_data()
{
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("one byte") << QByteArray("QQ==");
    QTest::newRow("two bytes") << QByteArray("QUI=");
    QTest::newRow("three bytes") << QByteArray("QUJD");
    QTest::newRow("every character") << QByteArray(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    QTest::newRow("unused low bits") << QByteArray("QR==");
    QTest::newRow("unused low bits, two") << QByteArray("QUJ=");
    QTest::newRow("no padding") << QByteArray("QUJDRA");
    QTest::newRow("line breaks") << QByteArray("QUJD\nRA==");
    QTest::newRow("CR LF inside a quad") << QByteArray("QU\r\nJDRA==");
    QTest::newRow("blank") << QByteArray("QUJD RA=");
    QTest::newRow("url alphabet") << QByteArray("-_-_");
    QTest::newRow("padding inside") << QByteArray("QQ==QUJD");
    QTest::newRow("three padding") << QByteArray("Q===");
    QTest::newRow("only padding") << QByteArray("====");
    QTest::newRow("zero byte") << QByteArray("QUJD\0RA=", 8);
    QTest::newRow("high bytes") << QByteArray("QUJD\xc3\xa9RA");
    QTest::newRow("bad last quad") << QByteArray("QUJDR*==");
    QTest::newRow("bad in the middle") << QByteArray("QUJD!UJDQUJD");
}

void TestBase64::sameBytesAsQt()
{
    QFETCH(QByteArray, text);
    QCOMPARE(Base64::decode(text), QByteArray::fromBase64(text));
}

void TestBase64::everyLengthAndPadding()
{
    // A fixed seed gives every run the same bytes, so a failure repeats.
    QRandomGenerator random(20837);
    // Sizes 0 to 199 hit every remainder modulo 3 many times. Texts ending in no, one and two '='
    // are decoded, and then the same texts again with the '=' left off.
    for (int size = 0; size < 200; ++size) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (char& c : bytes)
            c = char(random.bounded(256));
        const QByteArray padded = bytes.toBase64();
        QCOMPARE(Base64::decode(padded), bytes);
        const QByteArray bare = bytes.toBase64(QByteArray::OmitTrailingEquals);
        QCOMPARE(Base64::decode(bare), bytes);
    }
    // 3 << 20 is 3,145,728 bytes, a multiple of 3, so its text is 4,194,304 characters with no
    // padding.
    QByteArray large(3 << 20, Qt::Uninitialized);
    for (char& c : large)
        c = char(random.bounded(256));
    QCOMPARE(Base64::decode(large.toBase64()), large);
}

// No application object is needed, since nothing here uses an event loop.
QTEST_APPLESS_MAIN(TestBase64)
#include "tst_base64.moc"
