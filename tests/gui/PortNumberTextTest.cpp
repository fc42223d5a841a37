/*
 * Checks how port text becomes a number, in two layers: ScanPortNumber on raw bytes, and
 * ReadPortField on a whole field, which is cut to a length first. Qt Test pairs each test with the
 * function of the same name ending in _data and runs it once for every row. A row gives the input,
 * whether a number is expected, and which.
 */
#include "PortNumberTextTest.h"

#include <QTest>

#include "ui/PortNumberText.h"

namespace tamberlow {

void PortNumberTextTest::readsLikeScanfUnsigned_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("read");
    QTest::addColumn<quint32>("number");

    QTest::newRow("digits") << QByteArray("42") << true << 42u;
    QTest::newRow("leading zeros") << QByteArray("007") << true << 7u;
    QTest::newRow("zero") << QByteArray("0") << true << 0u;
    QTest::newRow("rest ignored") << QByteArray("3abc") << true << 3u;
    QTest::newRow("second number ignored") << QByteArray("12 34") << true << 12u;
    QTest::newRow("hex prefix stops at x") << QByteArray("0x1F") << true << 0u;
    QTest::newRow("every C white space skipped") << QByteArray(" \t\n\v\f\r12") << true << 12u;
    QTest::newRow("plus sign") << QByteArray("+8") << true << 8u;
    // A minus sign negates modulo 2^32: 4294967296 - 1 = 4294967295, and in the next row
    // 4294967296 - 4294967295 = 1.
    QTest::newRow("minus one wraps") << QByteArray("-1") << true << 4294967295u;
    QTest::newRow("minus largest") << QByteArray("-4294967295") << true << 1u;
    QTest::newRow("largest") << QByteArray("4294967295") << true << 4294967295u;
    QTest::newRow("one past largest wraps") << QByteArray("4294967296") << true << 0u;
    // 99999999999 - 23 * 4294967296 = 1215752191, so overflow wraps rather than saturating or
    // failing.
    QTest::newRow("long number modulo 2^32") << QByteArray("99999999999") << true << 1215752191u;
    QTest::newRow("space before sign") << QByteArray("  -2") << true << 4294967294u;

    // From here on no number is expected; the 0 is a filler that the test never compares.
    QTest::newRow("empty") << QByteArray("") << false << 0u;
    QTest::newRow("white space only") << QByteArray(" \t ") << false << 0u;
    QTest::newRow("letters") << QByteArray("abc") << false << 0u;
    QTest::newRow("letter then digit") << QByteArray(" x1") << false << 0u;
    QTest::newRow("lone minus") << QByteArray("-") << false << 0u;
    QTest::newRow("two signs") << QByteArray("+-1") << false << 0u;
    QTest::newRow("space after sign") << QByteArray("- 1") << false << 0u;
    QTest::newRow("full-width digits") << QByteArray("１２") << false << 0u;
}

void PortNumberTextTest::readsLikeScanfUnsigned() {
    QFETCH(QByteArray, text);
    QFETCH(bool, read);
    QFETCH(quint32, number);

    const std::optional<std::uint32_t> got =
        ScanPortNumber(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
    // QCOMPARE returns from the test on a mismatch, so the dereference below is reached only when
    // a value exists.
    QCOMPARE(got.has_value(), read);
    if (read) {
        QCOMPARE(*got, number);
    }
}

void PortNumberTextTest::fieldIsCutBeforeReading_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("read");
    QTest::addColumn<quint32>("number");

    // The cut keeps 63 characters: 61 spaces and "12" just fit. With 62 spaces the 5 of "45" is
    // the 64th and is lost, leaving 4; with 63 spaces no digit is left.
    QTest::newRow("digits end at 63") << QString(61, u' ') + "12" << true << 12u;
    QTest::newRow("second digit cut off") << QString(62, u' ') + "45" << true << 4u;
    QTest::newRow("digit at 64 cut off") << QString(63, u' ') + "9" << false << 0u;
    QTest::newRow("Hangul before the digits") << QStringLiteral("포트3") << false << 0u;
}

void PortNumberTextTest::fieldIsCutBeforeReading() {
    QFETCH(QString, field);
    QFETCH(bool, read);
    QFETCH(quint32, number);

    const std::optional<std::uint32_t> got = ReadPortField(field);
    QCOMPARE(got.has_value(), read);
    if (read) {
        QCOMPARE(*got, number);
    }
}

}  // namespace tamberlow
