// The mail component's pieces that need no server: server settings, encodings,
// the SMTP transcript and the password filter.
#include "mail/MailAddresses.h"
#include "mail/MailEncoding.h"
#include "mail/CredentialMask.h"
#include "mail/MailNetwork.h"
#include "mail/ServerEndpoint.h"

#include <QRandomGenerator>
#include <QTest>
#include <QTimeZone>

using namespace corvane;

namespace {

// An independent reading of quoted-printable: soft breaks out, =XX decoded.
QByteArray decodeQuotedPrintable(const QByteArray &qp)
{
    QByteArray out;
    for (int i = 0; i < qp.size(); ++i) {
        if (qp[i] != '=') {
            out += qp[i];
        } else if (qp.mid(i + 1, 2) == "\r\n") {
            i += 2;
        } else {
            out += static_cast<char>(qp.mid(i + 1, 2).toInt(nullptr, 16));
            i += 2;
        }
    }
    return out;
}

QList<QByteArray> lines(const QByteArray &text)
{
    return text.split('\n');
}

} // namespace

class MailUnitsTest : public QObject {
    Q_OBJECT

private slots:
    void serverSettings_data();
    void serverSettings();
    void badServerSettings_data();
    void badServerSettings();
    void quotedPrintableKeepsEveryByte();
    void headerTextFoldsAndStaysReadable();
    void dateHeader();
    void recipientsAndEnvelopeChecks();
    void redactHidesPasswordForms();
    void maskingComesBeforeShortening();
    void localHostName_data();
    void localHostName();
    void localOrPrivateAddresses_data();
    void localOrPrivateAddresses();
};

void MailUnitsTest::serverSettings_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("tls");
    const int smtp = int(MailProtocol::Smtp);
    const int pop = int(MailProtocol::Pop3);
    const int opportunistic = int(TlsMode::Opportunistic);
    const int required = int(TlsMode::Required);
    const int implicit = int(TlsMode::Implicit);
    QTest::newRow("bare host") << "mail.example.com" << smtp << "smtp://mail.example.com:25/" << opportunistic;
    QTest::newRow("spaces around") << "  relay  " << smtp << "smtp://relay:25/" << opportunistic;
    QTest::newRow("host:port") << "10.0.0.5:2525" << smtp << "smtp://10.0.0.5:2525/" << opportunistic;
    QTest::newRow("port 465") << "smtp.example.com:465" << smtp << "smtps://smtp.example.com:465/" << implicit;
    QTest::newRow("port 587") << "smtp.example.com:587" << smtp << "smtp://smtp.example.com:587/" << required;
    QTest::newRow("smtp scheme") << "smtp://relay" << smtp << "smtp://relay:25/" << required;
    QTest::newRow("SMTPS scheme, slash") << "SMTPS://relay/" << smtp << "smtps://relay:465/" << implicit;
    QTest::newRow("smtps with port") << "smtps://relay:2465" << smtp << "smtps://relay:2465/" << implicit;
    QTest::newRow("IPv6 bracketed") << "[::1]:2525" << smtp << "smtp://[::1]:2525/" << opportunistic;
    QTest::newRow("IPv6 bare") << "fe80::1" << smtp << "smtp://[fe80::1]:25/" << opportunistic;
    QTest::newRow("IPv6 smtps") << "smtps://[2001:db8::5]" << smtp << "smtps://[2001:db8::5]:465/" << implicit;
    QTest::newRow("pop bare") << "pop.example.com" << pop << "pop3://pop.example.com:110/" << opportunistic;
    QTest::newRow("pop 995") << "pop.example.com:995" << pop << "pop3s://pop.example.com:995/" << implicit;
    QTest::newRow("pop scheme") << "pop3://pop" << pop << "pop3://pop:110/" << required;
    QTest::newRow("pop3s scheme") << "pop3s://pop" << pop << "pop3s://pop:995/" << implicit;
    QTest::newRow("pop port 587 is nothing special") << "pop:587" << pop << "pop3://pop:587/" << opportunistic;
}

void MailUnitsTest::serverSettings()
{
    QFETCH(QString, text);
    QFETCH(int, protocol);
    QFETCH(QString, url);
    QFETCH(int, tls);
    const ServerEndpoint endpoint = ServerEndpoint::parse(text, MailProtocol(protocol));
    QVERIFY2(endpoint.valid, qPrintable(endpoint.problem));
    QCOMPARE(endpoint.url, url);
    QCOMPARE(int(endpoint.tls), tls);
    QCOMPARE(endpoint.verifiesCertificate(), tls != int(TlsMode::Opportunistic));
    QVERIFY(url.contains(endpoint.display));
}

void MailUnitsTest::badServerSettings_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << "";
    QTest::newRow("blank") << "   ";
    QTest::newRow("other scheme") << "http://relay";
    QTest::newRow("pop scheme for smtp") << "pop3://relay";
    QTest::newRow("credentials") << "smtp://user:pass@relay";
    QTest::newRow("path") << "relay/inbox";
    QTest::newRow("query") << "relay?x=1";
    QTest::newRow("port zero") << "relay:0";
    QTest::newRow("port too big") << "relay:65536";
    QTest::newRow("port not a number") << "relay:smtp";
    QTest::newRow("port with sign") << "relay:+25";
    QTest::newRow("empty port") << "relay:";
    QTest::newRow("no host") << ":25";
    QTest::newRow("space in host") << "my relay";
    QTest::newRow("CR LF in host") << "relay\r\nRCPT TO:<x>";
    QTest::newRow("unclosed bracket") << "[::1";
    QTest::newRow("not IPv6 in brackets") << "[relay]:25";
    QTest::newRow("garbage after bracket") << "[::1]x";
}

void MailUnitsTest::badServerSettings()
{
    QFETCH(QString, text);
    const ServerEndpoint endpoint = ServerEndpoint::parse(text, MailProtocol::Smtp);
    QVERIFY(!endpoint.valid);
    QVERIFY(!endpoint.problem.isEmpty());
    QVERIFY(endpoint.url.isEmpty());
}

void MailUnitsTest::quotedPrintableKeepsEveryByte()
{
    QRandomGenerator random(1234);
    QList<QByteArray> samples = {
        "", "plain", "a=b", "trailing space \r\n", "tab\t\r\nnext", QByteArray(200, 'x') + "\r\n",
        QByteArray(75, 'x') + "=", QByteArray(74, 'x') + " \r\n", ".\r\n..\r\n.line\r\n",
        QString::fromUtf8("Grüße ✓ 日本").toUtf8() + "\r\n",
    };
    for (int n = 0; n < 200; ++n) {
        QByteArray bytes;
        const int length = static_cast<int>(random.bounded(400));
        for (int i = 0; i < length; ++i)
            bytes += static_cast<char>(random.bounded(256));
        samples.append(mail::normaliseLineEnds(bytes));
    }
    for (const QByteArray &sample : samples) {
        const QByteArray encoded = mail::encodeQuotedPrintable(sample);
        QCOMPARE(decodeQuotedPrintable(encoded), sample);
        for (const QByteArray &line : lines(encoded)) {
            QVERIFY2(line.size() <= 77, line.constData()); // 76 and the CR
            const QByteArray text = line.endsWith('\r') ? line.chopped(1) : line;
            QVERIFY(!text.endsWith(' ') && !text.endsWith('\t'));
            for (char c : text)
                QVERIFY((c >= 32 && c < 127) || c == '\t'); // tabs may stay inside a line
        }
    }
}

void MailUnitsTest::headerTextFoldsAndStaysReadable()
{
    // Plain ASCII folds at spaces and unfolds to the same text.
    const QString words = QStringLiteral("alpha beta  gamma ").repeated(10);
    const QByteArray folded = mail::encodeHeaderText(words, 9);
    QVERIFY(folded.contains("\r\n "));
    QCOMPARE(QString::fromLatin1(QByteArray(folded).replace("\r\n", "")), words);
    for (const QByteArray &line : ("Subject: " + folded).split('\n'))
        QVERIFY(line.size() <= 79);
    // A word too long to fold still keeps the line under the SMTP limit.
    for (const QByteArray &line : mail::encodeHeaderText(QString(2000, QLatin1Char('z')), 9).split('\n'))
        QVERIFY(line.size() <= 78);
    // Encoded words never split a character (three UTF-8 bytes each here).
    for (QByteArray word : mail::encodeHeaderText(QStringLiteral("日本語").repeated(30), 9).split('\n')) {
        word = word.trimmed();
        QVERIFY(word.startsWith("=?UTF-8?B?") && word.endsWith("?="));
        QCOMPARE(QByteArray::fromBase64(word.mid(10, word.size() - 12)).size() % 3, 0);
    }
}

void MailUnitsTest::dateHeader()
{
    const QDateTime summer(QDate(2026, 7, 4), QTime(9, 5, 7), QTimeZone(2 * 3600));
    QCOMPARE(mail::formatDate(summer), QByteArray("Sat, 04 Jul 2026 09:05:07 +0200"));
    const QDateTime west(QDate(2026, 12, 7), QTime(23, 59, 59), QTimeZone(-(3 * 3600 + 30 * 60)));
    QCOMPARE(mail::formatDate(west), QByteArray("Mon, 07 Dec 2026 23:59:59 -0330"));
}

void MailUnitsTest::recipientsAndEnvelopeChecks()
{
    QCOMPARE(mail::splitRecipients(QStringLiteral("a@x; b@y ;;  c@z  ; "), QStringLiteral(";")),
             QStringList({"a@x", "b@y", "c@z"}));
    QCOMPARE(mail::splitRecipients(QStringLiteral("a@x, b@y"), QStringLiteral(",")), QStringList({"a@x", "b@y"}));
    QCOMPARE(mail::splitRecipients(QStringLiteral("a@x;b@y"), QString()), QStringList({"a@x", "b@y"}));
    QVERIFY(mail::splitRecipients(QStringLiteral(" ; ; "), QStringLiteral(";")).isEmpty());

    QVERIFY(mail::envelopeProblem(QStringLiteral("ops@example.com")).isEmpty());
    QVERIFY(mail::envelopeProblem(QStringLiteral("ünï@exämple.com")).isEmpty());
    QVERIFY(mail::envelopeProblem(QString(249, QLatin1Char('a')) + QStringLiteral("@x.de")).isEmpty());
    for (const QString &bad : {QStringLiteral("a b@x"), QStringLiteral("a@x>"), QStringLiteral("<a@x"),
                               QStringLiteral("a@x\r\nRSET"), QStringLiteral("a\t@x"), QStringLiteral("a\x7f@x"),
                               QString(), QStringLiteral("a@x") + QChar(0x2028),
                               QString(251, QLatin1Char('a')) + QStringLiteral("@x.de"),
                               QString(125, QChar(0xE4)) + QStringLiteral("@x.de")})
        QVERIFY2(!mail::envelopeProblem(bad).isEmpty(), qPrintable(mail::printable(bad)));
    QCOMPARE(mail::printable(QStringLiteral("a\r\nb")), QStringLiteral("a??b"));
    QCOMPARE(mail::settingForDisplay(QStringLiteral("smtp://me:secret@relay:25")), QStringLiteral("smtp://...@relay:25"));
    QCOMPARE(mail::settingForDisplay(QStringLiteral("me:secret@relay")), QStringLiteral("...@relay"));
}

void MailUnitsTest::redactHidesPasswordForms()
{
    const QString user = QStringLiteral("u");
    const QString password = QStringLiteral("Tr0ub4dor&3");
    const QByteArray pass = password.toUtf8();
    const QStringList leaks = {
        password, QString::fromLatin1(pass.toBase64()),
        QString::fromLatin1(QByteArray('\0' + user.toUtf8() + '\0' + pass).toBase64()),
        QStringLiteral("535 bad auth for ") + QString::fromLatin1(QByteArray("xx" + pass + "yy").toBase64()),
    };
    for (const QString &leak : leaks) {
        const QString line = CredentialMask(user, password).apply(QStringLiteral("server said: ") + leak);
        QVERIFY2(!line.contains(password), qPrintable(line));
        QVERIFY2(!line.contains(QString::fromLatin1(pass.mid(1, 9).toBase64())), qPrintable(line));
        QVERIFY(line.contains(QStringLiteral("********")));
    }
    // Lines without a secret stay as they are; tiny passwords are not hunted for.
    QCOMPARE(CredentialMask(user, password).apply(QStringLiteral("Logged in as u")), QStringLiteral("Logged in as u"));
    QCOMPARE(CredentialMask(user, QStringLiteral("ok")).apply(QStringLiteral("Server reply: 250 ok")),
             QStringLiteral("Server reply: 250 ok"));
}

void MailUnitsTest::maskingComesBeforeShortening()
{
    // A reply that echoes the credentials where the status line is cut: no
    // fragment of their encoding may survive the cut.
    const QString user = QStringLiteral("operator");
    const QString password = QStringLiteral("s3cret-Passw0rd!x");
    const QByteArray plain = QByteArray('\0' + user.toUtf8() + '\0' + password.toUtf8()).toBase64();
    const CredentialMask mask(user, password);
    for (int pad = 150; pad < 200; pad += 7) {
        const QByteArray reply = "535 5.7.8 " + QByteArray(pad, 'x') + " " + plain + " rejected";
        const QString clean = mail::cleanServerText(QString::fromLatin1(reply), mask);
        QVERIFY2(clean.size() <= 203, qPrintable(clean));
        for (int length = 8; length <= plain.size(); ++length)
            QVERIFY2(!clean.contains(QString::fromLatin1(plain.left(length))), qPrintable(clean));
    }
}

void MailUnitsTest::localHostName_data()
{
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QString>("name");
    QTest::newRow("as configured") << "relay-1.plant.example" << "relay-1.plant.example";
    QTest::newRow("odd characters dropped") << "Plant PC_7 (hall)!" << "PlantPC7hall";
    QTest::newRow("dots and dashes at the ends") << ".-box.example-." << "box.example";
    QTest::newRow("nothing usable") << "__ !!" << "localhost";
}

void MailUnitsTest::localHostName()
{
    QFETCH(QString, configured);
    QFETCH(QString, name);
    QCOMPARE(mail::localHostName(configured), name);
    // Whatever the machine is called, the name fits EHLO and a Message-ID.
    const QString own = mail::localHostName(QString());
    QVERIFY(!own.isEmpty());
    for (QChar c : own)
        QVERIFY2(c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('.'), qPrintable(own));
}

void MailUnitsTest::localOrPrivateAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("nearby");
    QTest::newRow("loopback") << "127.0.0.1" << true;
    QTest::newRow("loopback elsewhere in 127/8") << "127.45.0.9" << true;
    QTest::newRow("IPv6 loopback") << "::1" << true;
    QTest::newRow("10/8") << "10.200.1.1" << true;
    QTest::newRow("172.16/12 start") << "172.16.0.1" << true;
    QTest::newRow("172.16/12 end") << "172.31.255.254" << true;
    QTest::newRow("just past 172.16/12") << "172.32.0.1" << false;
    QTest::newRow("192.168/16") << "192.168.10.20" << true;
    QTest::newRow("192.169 is public") << "192.169.0.1" << false;
    QTest::newRow("link-local v4") << "169.254.3.4" << true;
    QTest::newRow("unique local v6") << "fd12:3456::1" << true;
    QTest::newRow("link-local v6") << "fe80::1" << true;
    QTest::newRow("v4-mapped private") << "::ffff:10.1.2.3" << true;
    QTest::newRow("v4-mapped public") << "::ffff:8.8.8.8" << false;
    QTest::newRow("public v4") << "198.51.100.7" << false;
    QTest::newRow("public v6") << "2001:db8::25" << false;
    QTest::newRow("not an address") << "mail.example" << false;
}

void MailUnitsTest::localOrPrivateAddresses()
{
    QFETCH(QString, address);
    QFETCH(bool, nearby);
    QCOMPARE(mail::isLocalOrPrivate(QHostAddress(address)), nearby);
}

QTEST_GUILESS_MAIN(MailUnitsTest)
#include "tst_mail_units.moc"
