// The line patterns of DebugLines against lines the program's own prefixes
// write, and the order checks on small line lists.
#include "DebugLines.h"
#include "MessageCapture.h"
#include "support/DebugPrefix.h"

#include <QRegularExpression>
#include <QtTest>

// Checks DebugLines patterns against lines that the TB_SHORT and TB_TIMED prefixes really write,
// and checks its order searches on fixed line lists.
class TestDebugLines : public QObject
{
    Q_OBJECT

private slots:
    void shapesMatchThePrefixes();
    void shapesRefuseOtherLines_data();
    void shapesRefuseOtherLines();
    void inOrder_data();
    void inOrder();
    void textsInOrder();
};

// Outside any namespace, so that its name reads the same for every compiler.
void writeLines(int* pointer)
{
    // Writes three lines in this order, and shapesMatchThePrefixes indexes them as 0, 1 and 2: a
    // short line, a timed line, and a short line ending in a pointer.
    TB_SHORT("] : ") << "value=" << 7;
    TB_TIMED << "Create!";
    TB_SHORT("] : clientSocket=") << static_cast<void*>(pointer);
}

namespace {
// The function text that the prefixes are expected to print for writeLines.
const QString kFunction = QStringLiteral("void writeLines(int*)");
} // namespace

void TestDebugLines::shapesMatchThePrefixes()
{
    // The capture collects the lines that writeLines emits while it is alive.
    MessageCapture capture;
    int value = 0;
    writeLines(&value);
    const QStringList lines = capture.lines();
    // Exactly three lines are expected; any other debug output in between would also fail this
    // check.
    QCOMPARE(lines.size(), 3);

    // matching returns only the lines that fit the pattern, so each pattern must select its own
    // line and no other.
    QCOMPARE(
        DebugLines::matching(lines, DebugLines::shortLine(kFunction, QStringLiteral("] : "),
                                                          {QStringLiteral("value="), QStringLiteral("7")})),
        QStringList{lines.at(0)});
    QCOMPARE(DebugLines::matching(lines, DebugLines::timedLine(kFunction, {QStringLiteral("Create!")})),
             QStringList{lines.at(1)});
    // kAddr captures the pointer into group 1; it is parsed as hex and must equal the address of
    // value.
    const QRegularExpression address(
        DebugLines::shortLine(kFunction, QStringLiteral("] : clientSocket="), {DebugLines::kAddr}));
    const QRegularExpressionMatch m = address.match(lines.at(2));
    QVERIFY2(m.hasMatch(), qPrintable(lines.at(2)));
    QCOMPARE(m.captured(1).toULongLong(nullptr, 16), quintptr(&value));
    // kRest captures whatever text follows the prefix, here the whole message "Create!".
    const QRegularExpression rest(DebugLines::timedLine(kFunction, {DebugLines::kRest}));
    QCOMPARE(rest.match(lines.at(1)).captured(1), QStringLiteral("Create!"));
}

void TestDebugLines::shapesRefuseOtherLines_data()
{
    QTest::addColumn<QString>("line");
    // Every row must be refused by the short pattern built for function f and text x.
    QTest::newRow("no blank after the bracket") << "[f ] : x";
    QTest::newRow("other function") << "[ g ] : x";
    QTest::newRow("more after the end") << "[ f ] : x y";
    QTest::newRow("time without seconds") << "[ 12:34 ][ f ] : x";
    // A line that carries a timestamp is not a short line, even if its timestamp is well-formed.
    QTest::newRow("time in a short line") << "[ 12:34:56 ][ f ] : x";
}

void TestDebugLines::shapesRefuseOtherLines()
{
    QFETCH(QString, line);
    const QString f = QStringLiteral("f");
    const QString x = QStringLiteral("x");
    QVERIFY(DebugLines::matching({line}, DebugLines::shortLine(f, QStringLiteral("] :"), {x})).isEmpty());
    // Only a line with a full hh:mm:ss stamp has the timed shape, so only the last row matches the
    // timed pattern.
    const bool timedShape = line.startsWith(QLatin1String("[ 12:34:56 ][ "));
    QCOMPARE(DebugLines::matching({line}, DebugLines::timedLine(f, {x})).size(), timedShape ? 1 : 0);
}

void TestDebugLines::inOrder_data()
{
    QTest::addColumn<QStringList>("patterns");
    QTest::addColumn<int>("after");
    QTest::addColumn<bool>("ordered");
    QTest::addColumn<QString>("missing");

    // Patterns run against the lines a to e. An after value of -1 searches from the first line,
    // and missing is the first pattern left unmatched.
    QTest::newRow("in order with lines between")
        << QStringList{"^a$", "^c$", "^e$"} << -1 << true << QString();
    QTest::newRow("out of order") << QStringList{"^c$", "^a$"} << -1 << false << "^a$";
    // Each pattern must match a line later than the previous match, so one line cannot serve two
    // patterns.
    QTest::newRow("one line twice") << QStringList{"^b$", "^b$"} << -1 << false << "^b$";
    QTest::newRow("absent") << QStringList{"^a$", "^z$"} << -1 << false << "^z$";
    // With after set to 1, the search starts past index 1, so "b" itself is not found.
    QTest::newRow("only after a line") << QStringList{"^b$"} << 1 << false << "^b$";
    // The line right after index 1 ("c", at index 2) is the first one searched.
    QTest::newRow("right after a line") << QStringList{"^c$", "^d$"} << 1 << true << QString();
}

void TestDebugLines::inOrder()
{
    QFETCH(QStringList, patterns);
    QFETCH(int, after);
    QFETCH(bool, ordered);
    QFETCH(QString, missing);
    const QStringList lines{"a", "b", "c", "d", "e"};
    QString found;
    QCOMPARE(DebugLines::inOrder(lines, patterns, after, &found), ordered);
    QCOMPARE(found, missing);
}

void TestDebugLines::textsInOrder()
{
    const QStringList lines{"[ f ] : x (1)", "[ g ] : y", "[ f ] : x (2)"};
    QString missing;
    // Plain texts are matched as substrings in order; "x (" is satisfied by the third line, after
    // "] : y".
    QVERIFY(DebugLines::textsInOrder(lines, {"x (1)", "] : y", "x ("}, -1, &missing));
    QVERIFY(!DebugLines::textsInOrder(lines, {"] : y", "x (1)"}, -1, &missing));
    QCOMPARE(missing, QStringLiteral("x (1)"));
    // With after set to 2, no line is left to search, so even a text present earlier is reported
    // as missing.
    QVERIFY(!DebugLines::textsInOrder(lines, {"x ("}, 2, &missing));
    QCOMPARE(missing, QStringLiteral("x ("));
}

QTEST_GUILESS_MAIN(TestDebugLines)
#include "tst_debuglines.moc"
