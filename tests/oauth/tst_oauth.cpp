// Token requests against a local HTTPS token endpoint
// (tests/support/token_endpoint.py) that checks every form field and verifies
// the signed assertions with python3-jwt, as Microsoft and Google do.
#include "app/ServiceRig.h"
#include "intake/NotificationQueue.h"
#include "mail/CaFileCache.h"
#include "mail/MailHarness.h"
#include "mail/OAuthErrors.h"
#include "oauth/OAuthAdvice.h"
#include "oauth/OAuthSettings.h"
#include "oauth/OAuthTokenSource.h"
#include "storage/Settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

using namespace corvane;
using namespace corvane::test;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(corvane::OAuthConfig)
Q_DECLARE_METATYPE(corvane::OAuthAdviceContext)

namespace {

const QString ClientId = QStringLiteral("0c1d2e3f-app");
const QString Secret = QStringLiteral("Zq8~s3cr+et/Wx.42=");
const QString RotatedSecret = QStringLiteral("second-S3cret-0123");
const QString RefreshToken = QStringLiteral("1//0gRefresh-Token+xyz");
const QString Mailbox = QStringLiteral("alarms@plant.example.com");
const QString ServiceAccount = QStringLiteral("corvane@plant-alarms.iam.gserviceaccount.com");
const QString ProxyPassword = QStringLiteral("Pr0xy-Pass_42"); // what tinyproxy takes

// Everything Qt was asked to print during the run, to look for secrets in.
QStringList printed;

void capture(QtMsgType, const QMessageLogContext &, const QString &text)
{
    printed.append(text);
    fprintf(stderr, "%s\n", qPrintable(text));
}

// `answered`: exactly one answer, for this request, and not inside the call.
struct Outcome {
    bool answered = false;
    std::optional<OAuthToken> token; // as the source holds it
    bool fromCache = false;
    QString problem;
};

Outcome fetch(OAuthTokenSource &source, const QByteArray &signIn)
{
    QSignalSpy ready(&source, &TokenProvider::tokenReady);
    QSignalSpy failed(&source, &TokenProvider::tokenFailed);
    const quint64 id = source.requestToken(signIn);
    const bool insideCall = ready.count() + failed.count() > 0;
    Outcome o;
    o.answered = QTest::qWaitFor([&] { return ready.count() + failed.count() > 0; }, 15000) && !insideCall
        && ready.count() + failed.count() == 1;
    const QList<QVariant> answer = ready.isEmpty() ? failed.value(0) : ready.first();
    o.answered = o.answered && answer.value(0).toULongLong() == id;
    if (!ready.isEmpty()) {
        const BearerToken bearer = answer.at(1).value<BearerToken>();
        o.token = source.heldToken(signIn);
        o.answered = o.answered && o.token && o.token->accessToken == bearer.accessToken;
        o.fromCache = bearer.fromCache;
    } else {
        o.problem = answer.value(1).toString();
    }
    return o;
}

Outcome fetch(OAuthTokenSource &source, const OAuthConfig &config)
{
    return fetch(source, source.signInFor(config));
}

} // namespace

class OAuthTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    TestCertificates m_tls;
    QByteArray m_key; // of the test certificate, signing for the service account too
    QString m_serviceAccount;
    QString m_wrongKind;
    PeerProcess m_endpoint;
    quint16 m_port = 0;
    QByteArray m_said;
    PeerProcess m_proxy; // tinyproxy: with the account, CONNECT to the token endpoint's port only
    quint16 m_proxyPort = 0;

    QByteArray endpointSaid() { return m_said += m_endpoint.process().readAll(); } // all it printed so far

    QString url(const QString &path) const { return QStringLiteral("https://127.0.0.1:%1%2").arg(m_port).arg(path); }

    OAuthConfig config(OAuthProvider provider, const QString &path) const
    {
        OAuthConfig c;
        c.provider = provider;
        c.settings.ClientId = ClientId;
        c.settings.TokenUrl = url(path);
        c.mailbox = Mailbox;
        c.caCertificates = QSslCertificate::fromPath(m_tls.caFile);
        return c;
    }
    OAuthConfig microsoft(const QString &secret, const QString &query = QString()) const
    {
        OAuthConfig c = config(OAuthProvider::Microsoft, "/plant.onmicrosoft.com/oauth2/v2.0/token" + query);
        c.settings.ClientSecret = secret;
        return c;
    }

private slots:
    void initTestCase()
    {
        qInstallMessageHandler(capture);
        // The test server's certificate stands in for the application's; the service account signs with its key.
        QVERIFY(m_tls.make(m_dir.path()));
        QFile key(m_tls.keyFile);
        QVERIFY(key.open(QIODevice::ReadOnly));
        m_key = key.readAll();
        const QJsonObject serviceAccount{{"type", "service_account"}, {"client_email", ServiceAccount},
                                         {"private_key_id", "k-2026"}, {"private_key", QString::fromLatin1(m_key)}};
        m_serviceAccount = m_dir.filePath("service-account.json");
        m_wrongKind = m_dir.filePath("client-secret.json");
        for (const auto &[path, json] : {std::pair{m_serviceAccount, serviceAccount},
                                         std::pair{m_wrongKind, QJsonObject{{"type", "authorized_user"}}}}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QJsonDocument(json).toJson());
        }

        m_port = freeTcpPort();
        QVERIFY(m_endpoint.start(QString::fromLatin1(SystemPython),
                                 {supportDir() + "/token_endpoint.py", "--port", QString::number(m_port), "--cert",
                                  m_tls.certFile, "--key", m_tls.keyFile, "--client-id", ClientId, "--secret", Secret,
                                  "--secret", RotatedSecret, "--app-cert", m_tls.certFile, "--sa-key", m_tls.keyFile,
                                  "--sa-email", ServiceAccount, "--sa-kid", "k-2026", "--mailbox", Mailbox,
                                  "--refresh-token", RefreshToken},
                                 QStringLiteral("READY")));

        m_proxyPort = freeTcpPort();
        QFile conf(m_dir.filePath("tinyproxy.conf"));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write(QStringLiteral("Port %1\nListen 127.0.0.1\nAllow 127.0.0.1\nLogLevel Connect\nBasicAuth corvane %2\n"
                                  "ConnectPort %3\n").arg(m_proxyPort).arg(ProxyPassword).arg(m_port).toUtf8());
        conf.close();
        QVERIFY(m_proxy.start("tinyproxy", {"-d", "-c", conf.fileName()}, QString(), m_proxyPort));
    }

    void cleanupTestCase() { qInstallMessageHandler(nullptr); }

    void grants_data()
    {
        QTest::addColumn<OAuthConfig>("config");
        QTest::addColumn<QString>("expected"); // the grant the endpoint took, or part of the problem
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("Microsoft, secret") << microsoft(Secret) << "secret" << true;
        OAuthConfig certificate = microsoft(QString());
        certificate.settings.CertificateFile = m_tls.certFile;
        certificate.settings.PrivateKeyFile = m_tls.keyFile;
        QTest::newRow("Microsoft, certificate (PS256)") << certificate << "assertion" << true;
        OAuthConfig serviceAccount = config(OAuthProvider::Google, "/google/token");
        serviceAccount.settings.ClientId.clear();
        serviceAccount.settings.ServiceAccountFile = m_serviceAccount;
        QTest::newRow("Google, service account (RS256)") << serviceAccount << "service-account" << true;
        OAuthConfig refresh = config(OAuthProvider::Google, "/google/token");
        refresh.settings.ClientSecret = Secret;
        refresh.settings.RefreshToken = RefreshToken;
        QTest::newRow("Google, refresh token") << refresh << "refresh" << true;
        refresh.provider = OAuthProvider::Custom;
        QTest::newRow("Custom, refresh token") << refresh << "refresh" << true;

        QTest::newRow("wrong secret named, not shown")
            << microsoft("wr0ng+secret/Value~77") << "refused the request (HTTP 401): invalid_client: AADSTS7000215"
            << false;
        refresh.provider = OAuthProvider::Google;
        refresh.settings.RefreshToken = "1//0gRevoked+Token";
        QTest::newRow("revoked refresh token") << refresh << "invalid_grant: Token has been expired" << false;
        refresh.settings.ClientSecret.clear();
        QTest::newRow("Google refresh token without the secret") << refresh << "Fill in Client_Secret" << false;
        certificate.settings.PrivateKeyFile = m_dir.filePath("ca.key");
        QTest::newRow("key of another certificate") << certificate << "does not belong to the certificate" << false;
        serviceAccount.settings.ServiceAccountFile = m_wrongKind;
        QTest::newRow("not a service-account key") << serviceAccount << "not of a service account" << false;
        serviceAccount.settings.ServiceAccountFile = m_dir.filePath("missing.json");
        QTest::newRow("missing key file") << serviceAccount << "missing.json does not exist" << false;
        OAuthConfig silent = microsoft(Secret), untrusted = silent, plain = silent;
        silent.settings.TokenUrl = url("/silent/token");
        untrusted.caCertificates.clear();
        plain.settings.TokenUrl.replace("https:", "http:");
        QTest::newRow("endpoint silent") << silent << "within 1.5 seconds" << false;
        QTest::newRow("endpoint's authority unknown") << untrusted << "was not accepted" << false;
        QTest::newRow("plain http refused") << plain << "is not an https address" << false;
    }

    void grants()
    {
        QFETCH(OAuthConfig, config);
        QFETCH(QString, expected);
        QFETCH(bool, succeeds);
        printed.clear();
        OAuthTokenSource source(1500ms, [] { return QDateTime::currentMSecsSinceEpoch(); });
        const Outcome o = fetch(source, config);
        QVERIFY(o.answered);
        QVERIFY2(o.token.has_value() == succeeds, qPrintable(o.problem));
        if (succeeds) {
            QVERIFY(o.token->accessToken.size() > 10);
            QVERIFY(o.token->expiresAtMs > QDateTime::currentMSecsSinceEpoch() + 3500000);
            QCOMPARE(o.token->httpStatus, 200);
            QVERIFY(QTest::qWaitFor([&] { return endpointSaid().contains(" " + expected.toLatin1() + "\n"); }, 5000));
            if (config.provider == OAuthProvider::Microsoft)
                QCOMPARE(o.token->claimsForInfo.value("roles").toArray(), QJsonArray{"SMTP.SendAsApp"});
        } else {
            QVERIFY2(o.problem.contains(expected), qPrintable(o.problem));
            QVERIFY2(o.problem.count(". ") >= 1 && o.problem.endsWith('.'), qPrintable(o.problem)); // cause, then advice
        }
        // No credential in any form, in the answer or in anything printed meanwhile.
        const QString keyLine = QString::fromLatin1(m_key.split('\n').value(1));
        const QString said = o.problem + '\n' + printed.join('\n');
        for (const QString &secret : {config.settings.ClientSecret, config.settings.RefreshToken, keyLine})
            if (!secret.isEmpty())
                for (const QString &form : {secret, QString::fromLatin1(QUrl::toPercentEncoding(secret))})
                    QVERIFY2(!said.contains(form), qPrintable(said));
    }

    // [Email_OAuth] and the account, as LoadAllSettings leaves them, become
    // the sign-in of the dispatcher and the check: values trimmed, User_Name
    // the mailbox, CA_File trusted for the endpoint. An unknown provider
    // sends nothing.
    void settingsBecomeTheSignIn_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("problem"); // empty: a token, or no sign-in without a provider
        QTest::newRow("none: the password") << "" << "";
        QTest::newRow("Microsoft, any case") << " microsoft " << "";
        QTest::newRow("Google service account for User_Name") << "Google" << "";
        QTest::newRow("unknown: nothing sent")
            << "Yahoo" << "\"Yahoo\" in [Email_OAuth] is not Microsoft, Google or Custom: nothing was sent";
    }

    void settingsBecomeTheSignIn()
    {
        QFETCH(QString, provider);
        QFETCH(QString, problem);
        const bool google = provider == "Google";
        Settings settings;
        settings.OAuth.Provider = provider;
        settings.OAuth.ClientId = google ? QString() : " " + ClientId + "\t";
        settings.OAuth.ClientSecret = google ? QString() : Secret;
        settings.OAuth.ServiceAccountFile = google ? m_serviceAccount : QString();
        settings.OAuth.TokenUrl = url(google ? "/google/token" : "/plant.onmicrosoft.com/oauth2/v2.0/token") + "\t";
        settings.AccountSettings.UserName = Mailbox;
        settings.AccountSettings.CaFile = m_tls.caFile;
        OAuthTokenSource source(5s, [] { return QDateTime::currentMSecsSinceEpoch(); });
        QVERIFY(oauthSignInFrom(settings, nullptr).name.isEmpty()); // no token source: no OAuth sign-in
        const OAuthSignIn signIn = oauthSignInFrom(settings, &source);
        QCOMPARE(signIn.problem, problem.isEmpty() ? QString() : "The OAuth provider " + problem);
        QCOMPARE(signIn.name.isEmpty(), provider.isEmpty() || !problem.isEmpty());
        if (signIn.name.isEmpty())
            return;
        const Outcome o = fetch(source, signIn.name);
        QVERIFY2(o.answered && o.token, qPrintable(o.problem));
    }

    // Each grant's credential and the tenant an endpoint needs have their
    // rows in the provider's dialog, so every grant can be set up there.
    void providerTableIsComplete()
    {
        for (const OAuthProviderInfo &provider : oauthProviders()) {
            const auto rows = [&provider](OAuthField field) {
                return std::count_if(provider.fields.begin(), provider.fields.end(),
                                     [field](const OAuthFieldUse &use) { return use.field == field; });
            };
            for (const OAuthField field : {OAuthField::ClientId, OAuthField::TokenUrl, OAuthField::Scope})
                QVERIFY2(rows(field) == 1, provider.name);
            QCOMPARE(rows(OAuthField::Tenant), provider.needsTenant() ? 1 : 0);
            for (const OAuthGrantKind grant : provider.grants)
                for (const OAuthField field : oauthGrantCredentials(grant))
                    QVERIFY2(rows(field) == 1, provider.name);
            QCOMPARE(oauthProviderFromName(QString::fromLatin1(provider.name).toUpper()), provider.provider);
        }
    }

    // A token is used until 5 minutes (or a tenth of its life) before it
    // expires, and only for the config it came for.
    void tokenLife_data()
    {
        QTest::addColumn<qint64>("life");
        QTest::addColumn<qint64>("ahead");
        QTest::newRow("one hour: 5 minutes ahead") << qint64(3600) << qint64(300);
        QTest::newRow("ten minutes: a tenth ahead") << qint64(600) << qint64(60);
    }

    void tokenLife()
    {
        QFETCH(qint64, life);
        QFETCH(qint64, ahead);
        const qint64 start = 1800000000000;
        qint64 now = start;
        OAuthTokenSource source(5s, [&now] { return now; });
        const OAuthConfig config = microsoft(Secret, "?expires_in=" + QString::number(life));
        const auto token = [&](const OAuthConfig &c) {
            Outcome o = fetch(source, c);
            if (!o.answered || !o.token)
                o.token = OAuthToken();
            return o;
        };

        const Outcome first = token(config);
        QVERIFY(!first.token->accessToken.isEmpty() && !first.fromCache);
        QCOMPARE(first.token->expiresAtMs, start + life * 1000);
        now = first.token->expiresAtMs - ahead * 1000 - 1000;
        const Outcome cached = token(config);
        QVERIFY(cached.fromCache && cached.token->accessToken == first.token->accessToken);
        now += 2000;
        const Outcome renewed = token(config);
        QVERIFY(!renewed.fromCache && !renewed.token->accessToken.isEmpty()
                && renewed.token->accessToken != first.token->accessToken);

        OAuthConfig rotated = config;
        rotated.settings.ClientSecret = RotatedSecret;
        const Outcome other = token(rotated);
        QVERIFY(!other.fromCache && !other.token->accessToken.isEmpty()
                && other.token->accessToken != renewed.token->accessToken);
        QCOMPARE(token(rotated).token->accessToken, other.token->accessToken);
        source.invalidate(source.signInFor(config)); // another sign-in's refusal leaves this token
        QVERIFY(token(rotated).fromCache);
        source.invalidate(source.signInFor(rotated));
        const Outcome again = token(rotated);
        QVERIFY(!again.fromCache && !again.token->accessToken.isEmpty()
                && again.token->accessToken != other.token->accessToken);
    }

    // Requests for one config share its fetch; a cancel ends each exactly once.
    void cancelEndsEveryRequest()
    {
        OAuthTokenSource source(10s, [] { return QDateTime::currentMSecsSinceEpoch(); });
        QSignalSpy ready(&source, &TokenProvider::tokenReady);
        QSignalSpy failed(&source, &TokenProvider::tokenFailed);
        OAuthConfig silent = microsoft(Secret);
        silent.settings.TokenUrl = url("/silent/token");
        const QByteArray signIn = source.signInFor(silent);
        const quint64 a = source.requestToken(signIn);
        const quint64 b = source.requestToken(signIn);
        QVERIFY(QTest::qWaitFor([&] { return endpointSaid().contains("SILENT 1\n"); }, 10000));
        source.cancelRequests();
        QTRY_COMPARE(failed.count(), 2);
        QCOMPARE(ready.count(), 0);
        QCOMPARE(failed.at(0).at(0).toULongLong(), a);
        QCOMPARE(failed.at(1).at(0).toULongLong(), b);
        QVERIFY(failed.at(0).at(1).toString().contains("cancelled"));
    }

    // The component signs in with the token: XOAUTH2 for the mailbox, never
    // the password; a refused token is fetched anew once and the send tried
    // once more.
    void componentSignsInWithTheToken_data()
    {
        QTest::addColumn<QJsonArray>("authReplies"); // one a connection, the last repeating; or the replies by command
        QTest::addColumn<QString>("offered");
        QTest::addColumn<bool>("delivered");
        QTest::addColumn<int>("tokens");
        QTest::addColumn<bool>("google"); // a service account's token instead of Microsoft's
        QTest::newRow("accepted") << QJsonArray{"235 2.7.0 ok"} << "XOAUTH2 PLAIN" << true << 1 << false;
        QTest::newRow("mailbox permission after the data")
            << QJsonArray{QJsonObject{{"AUTH", "235 2.7.0 ok"}, {".", "430 4.2.0 STOREDRV; mailbox logon failure"}}}
            << "XOAUTH2" << false << 1 << false;
        QTest::newRow("Google service account") << QJsonArray{"235 2.7.0 ok"} << "XOAUTH2" << true << 1 << true;
        QTest::newRow("refused once, then a new token")
            << QJsonArray{"535 5.7.3 Authentication unsuccessful", "235 2.7.0 ok"} << "XOAUTH2" << true << 2 << false;
        QTest::newRow("refused twice") << QJsonArray{"535 5.7.3 Authentication unsuccessful"} << "XOAUTH2" << false << 2
                                       << false;
        QTest::newRow("no token mechanism offered") << QJsonArray{"235 2.7.0 ok"} << "PLAIN LOGIN" << false << 1
                                                    << false;
    }

    void componentSignsInWithTheToken()
    {
        QFETCH(QJsonArray, authReplies);
        QFETCH(QString, offered);
        QFETCH(bool, delivered);
        QFETCH(int, tokens);
        QFETCH(bool, google);
        SmtpScriptServer smtp;
        QJsonArray connections;
        for (const QJsonValue &reply : authReplies)
            connections.append(QJsonObject{
                {"ehlo", QJsonArray{"AUTH " + offered}},
                {"replies", reply.isObject() ? reply.toObject() : QJsonObject{{"AUTH", reply}}}});
        QVERIFY(smtp.start(connections));
        const qsizetype tokensBefore = endpointSaid().count("TOKEN ");
        OAuthTokenSource source(5s, [] { return QDateTime::currentMSecsSinceEpoch(); });
        MailOptions options;
        options.tokens = &source;
        MailComponent component(shortTimeouts(5s, 30s), options);
        fillPlainMessage(component, QStringLiteral("127.0.0.1:%1").arg(smtp.port()));
        component.setServerLogin(true);
        component.setUserName(Mailbox);
        component.setPassword(QStringLiteral("never-This-Password"));
        OAuthConfig serviceAccount = config(OAuthProvider::Google, "/google/token");
        serviceAccount.settings.ClientId.clear();
        serviceAccount.settings.ServiceAccountFile = m_serviceAccount;
        OAuthConfig signIn = google ? serviceAccount : microsoft(Secret);
        signIn.mailbox = Mailbox;
        signIn.caCertificates.clear(); // as the dispatcher hands it: CA_File, read when a token is asked for
        signIn.caFile = m_tls.caFile;  // and trusted for the token endpoint too
        component.setSignIn(source.signInFor(signIn));
        component.setCaFile(m_tls.caFile);
        SendRecorder recorder(component);
        QVERIFY(recorder.sendAndWait(20s));
        QVERIFY2(recorder.last().ok() == delivered, qPrintable(recorder.last().statusText()));
        QVERIFY(QTest::qWaitFor([&] { return endpointSaid().count("TOKEN ") - tokensBefore == tokens; }, 5000));
        const QStringList auth = smtp.lines("RECV AUTH ");
        for (const QString &line : auth) {
            const QByteArray sent = QByteArray::fromBase64(line.section(' ', 1).toLatin1());
            QVERIFY2(line.startsWith("XOAUTH2 ") && sent.startsWith("user=" + Mailbox.toUtf8() + "\x01" "auth=Bearer "),
                     qPrintable(line));
        }
        QCOMPARE(auth.isEmpty(), offered == "PLAIN LOGIN"); // no password mechanism, ever
        QVERIFY(!recorder.last().statusText().contains("never-This-Password"));
        if (authReplies.first().toObject().contains(".")) // the token's missing permission, told after the data
            QVERIFY2(recorder.last().explanation.endsWith("(Add-MailboxPermission)."),
                     qPrintable(recorder.last().explanation));
    }

    // CA_File is read once, and again when it changes, not once per message.
    void caFileIsReadAgainWhenItChanges()
    {
        const QString path = m_dir.filePath("ca-copy.pem");
        QFile::remove(path);
        QVERIFY(QFile::copy(m_tls.caFile, path));
        CaFileCache cache;
        QCOMPARE(cache.load(path).size(), 1);
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        QFile cert(m_tls.certFile);
        QVERIFY(cert.open(QIODevice::ReadOnly));
        file.write(cert.readAll()); // another size: read again
        file.close();
        QCOMPARE(cache.load(path).size(), 2);
        QVERIFY(QFile::remove(path));
        QVERIFY(cache.load(path).isEmpty());
    }

    // The token through a real proxy (tinyproxy) with CONNECT; a proxy that
    // refuses the tunnel is named, with its answer (the account check shows a
    // missing login and an unreachable proxy); its password is never shown.
    // Empty Proxy goes direct whatever the environment says.
    void tokenThroughAProxy_data()
    {
        QTest::addColumn<QString>("proxy");       // Proxy in [Email_OAuth]; PORT: the proxy's port
        QTest::addColumn<QString>("environment"); // https_proxy
        QTest::addColumn<QString>("tokenUrl");    // empty: the token endpoint's
        QTest::addColumn<QString>("problem");     // empty: a token
        const QString account = "http://corvane:" + QUrl::toPercentEncoding(ProxyPassword) + "@127.0.0.1:PORT";
        const QString refused = "The proxy 127.0.0.1:PORT (user corvane) refused the tunnel to the token endpoint "
                                "127.0.0.1 (CONNECT answered ";
        QTest::newRow("through the proxy") << account << "" << "" << "";
        QTest::newRow("system: the environment's") << "system" << account << "" << "";
        QTest::newRow("empty: direct") << "" << "http://127.0.0.1:1" << "" << "";
        QTest::newRow("wrong password") << "http://corvane:wr0ng-Pass@127.0.0.1:PORT" << "" << ""
                                        << refused + "401 Unauthorized): it did not accept";
        QTest::newRow("port not allowed: 403") << account << "" << "https://127.0.0.1:1/t"
                                               << refused + "403 Access violation): its rules";
        QTest::newRow("not http") << "https://127.0.0.1:PORT" << "" << "" << "Proxy in [Email_OAuth] is not an http";
    }

    void tokenThroughAProxy()
    {
        QFETCH(QString, proxy);
        QFETCH(QString, environment);
        QFETCH(QString, tokenUrl);
        QFETCH(QString, problem);
        const QString port = QString::number(m_proxyPort);
        printed.clear();
        OAuthConfig c = microsoft(Secret);
        c.settings.Proxy = proxy.replace("PORT", port);
        c.settings.TokenUrl = tokenUrl.isEmpty() ? c.settings.TokenUrl : tokenUrl;
        qputenv("https_proxy", environment.replace("PORT", port).toUtf8());
        m_proxy.process().readAll();
        OAuthTokenSource source(5s, [] { return QDateTime::currentMSecsSinceEpoch(); });
        const Outcome o = fetch(source, c);
        qunsetenv("https_proxy");
        QVERIFY(o.answered);
        QVERIFY2(o.token.has_value() == problem.isEmpty(), qPrintable(o.problem));
        if (o.token)
            QCOMPARE(o.token->proxy, proxy.isEmpty() ? QString() : "the proxy 127.0.0.1:" + port + " (user corvane)");
        else
            QVERIFY2(o.problem.contains(problem.replace("PORT", port)), qPrintable(o.problem));
        const QByteArray tunnel = "CONNECT 127.0.0.1:" + QByteArray::number(m_port);
        if (o.token && !proxy.isEmpty())
            QVERIFY(QTest::qWaitFor([&] { return m_proxy.process().readAll().contains(tunnel); }, 5000));
        const QString said = o.problem + '\n' + printed.join('\n');
        for (const QString &secret : {ProxyPassword, QString::fromLatin1(QUrl::toPercentEncoding(ProxyPassword)),
                                      QStringLiteral("wr0ng-Pass")})
            QVERIFY2(!said.contains(secret), qPrintable(said));
    }

    // Advice names the likely cause and the key to change, with the scope of
    // the cloud the request went to.
    void advice_data()
    {
        QTest::addColumn<OAuthAdviceContext>("context");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("advice");
        using P = OAuthProvider;
        using G = OAuthGrantKind;
        const QString us = "https://login.microsoftonline.us/t/oauth2/v2.0/token";
        const QString china = "https://login.chinacloudapi.cn/t/oauth2/v2.0/token";
        QTest::newRow("assertion outside its time") << OAuthAdviceContext{P::Microsoft, G::Certificate, us, ""}
            << "invalid_client" << "AADSTS700024: Client assertion is not within its valid time range."
            << "Set the clock right";
        QTest::newRow("iat and exp") << OAuthAdviceContext{P::Google, G::ServiceAccount, "", ""} << "invalid_grant"
            << "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe. Check your "
               "iat and exp values in the JWT claim." << "Set the clock right";
        QTest::newRow("Google refresh: Testing, 7 days") << OAuthAdviceContext{P::Google, G::RefreshToken, "", ""}
            << "invalid_grant"
            << "Token has been expired or revoked." << "Google's \"Testing\" status, whose refresh tokens last 7 days";
        QTest::newRow("refresh elsewhere: revoked or expired") << OAuthAdviceContext{P::Custom, G::RefreshToken, us, ""}
            << "invalid_grant" << "AADSTS700082: The refresh token has expired due to inactivity."
            << "revoked (consent withdrawn, the password changed) or it expired unused. Get a new one";
        QTest::newRow("US Government scope") << OAuthAdviceContext{P::Microsoft, G::ClientSecret, us, ""}
            << "invalid_scope" << "AADSTS70011: The provided request must include a 'scope' input parameter."
            << "Set Scope to https://outlook.office365.us/.default:";
        QTest::newRow("scope refused: the one asked for") << OAuthAdviceContext{P::Microsoft, G::ClientSecret, us, "x"}
            << "invalid_scope" << "" << "Check Scope (x was asked for)";
        QTest::newRow("China scope") << OAuthAdviceContext{P::Microsoft, G::ClientSecret, china, "x"}
            << "invalid_resource" << "AADSTS500011: The resource principal named x was not found in the tenant."
            << "Set Scope to https://partner.outlook.cn/.default;";
    }

    void advice()
    {
        QFETCH(OAuthAdviceContext, context);
        QFETCH(QString, error);
        QFETCH(QString, description);
        QFETCH(QString, advice);
        const QString said = oauthTokenErrorAdvice(error, description, context);
        QVERIFY2(said.contains(advice), qPrintable(said));
    }

    // A sign-in named with a refresh token since renewed refreshes with the
    // newest: the endpoint refuses a spent one.
    void renewedRefreshTokenReplacesTheOld()
    {
        qint64 now = 1800000000000;
        OAuthTokenSource source(5s, [&now] { return now; });
        QSignalSpy renewed(&source, &OAuthTokenSource::refreshTokenRenewed);
        OAuthConfig c = config(OAuthProvider::Google, "/google/token");
        c.settings.ClientSecret = Secret;
        c.settings.RefreshToken = "rotating-alone";
        const QByteArray signIn = source.signInFor(c);
        QVERIFY(fetch(source, signIn).token);
        now += 2 * 3600 * 1000;
        const Outcome again = fetch(source, signIn);
        QVERIFY2(again.answered && again.token && !again.fromCache, qPrintable(again.problem));
        QCOMPARE(renewed.count(), 2);
        QCOMPARE(renewed.at(0).at(0).toString(), c.settings.RefreshToken);
        QCOMPARE(renewed.at(1).at(0), renewed.at(0).at(1));
    }

    // A refresh token the endpoint renews is used for the next refresh at
    // once and written to Corvane.ini, which a restart reads; a failed write
    // is logged and the renewed token goes on working from memory.
    void renewedRefreshTokenSurvivesARestart_data()
    {
        QTest::addColumn<bool>("writable");
        QTest::newRow("saved") << true;
        QTest::newRow("settings file cannot be written") << false;
    }

    void renewedRefreshTokenSurvivesARestart()
    {
        QFETCH(bool, writable);
        SmtpScriptServer smtp;
        QVERIFY(smtp.start(QJsonArray{QJsonObject{{"ehlo", QJsonArray{"AUTH XOAUTH2"}}}}));
        test::ServiceRig rig(50ms);
        const QString ini = QDir(rig.folder()).filePath("Corvane.ini");
        QFile file(ini);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QString first = "rotating-" + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
        file.write(QStringLiteral("[Email_Settings]\r\nSMPT_Server=127.0.0.1:%1\r\nSender_Email=%2\r\nLogin=1\r\n"
                                  "User_Name=%2\r\nCA_File=%3\r\n[Email_List_1]\r\nAddress_1=ops@plant.example.com\r\n"
                                  "[Email_OAuth]\r\nProvider=Google\r\nClient_Id=%4\r\nClient_Secret=%5\r\n"
                                  "Refresh_Token=%6\r\nToken_Url=%7\r\n")
                       .arg(smtp.port())
                       .arg(Mailbox, m_tls.caFile, ClientId, Secret, first, url("/google/token"))
                       .toUtf8());
        file.close();
        QVERIFY(rig.start());
        if (!writable) // a folder in its place: every save is refused
            QVERIFY(QFile::rename(ini, ini + ".moved") && QDir().mkdir(ini));
        const auto send = [&](Service &service, qsizetype delivered) {
            QCOMPARE(service.queue()->QueueEmail(1, "alarm", "t"), QueueResult::Queued);
            QVERIFY2(QTest::qWaitFor([&] { return service.queue()->emailQueue().pendingCount() == 0; }, 10000),
                     qPrintable(rig.logMessages().join('\n')));
            QCOMPARE(smtp.lines("MESSAGE ").size(), delivered);
        };
        send(rig.service(), 1);
        rig.setNow(QDateTime(QDate(2026, 7, 4), QTime(19, 0))); // the token has expired: refreshed again
        send(rig.service(), 2);
        const QStringList log = rig.logMessages();
        QCOMPARE(log.filter("OAuth refresh token renewed").size(), 2);
        QCOMPARE(log.filter(writable ? "saved to " + QDir::toNativeSeparators(ini) : "could not be saved").size(), 2);
        QVERIFY(!log.join('\n').contains("rotating-"));
        if (!writable)
            return;
        // Only the newest token is taken now: the restart read it from the file.
        QSignalSpy stopped(&rig.service(), &Service::stopped);
        rig.service().exitWithoutLog();
        QVERIFY(stopped.wait(3000));
        ServiceOptions again = rig.options();
        again.listenPort = test::freeUdpPort();
        Service next(again);
        QVERIFY(next.start().ok);
        send(next, 3);
    }

    void smtpRefusal_data()
    {
        QTest::addColumn<QByteArray>("reply"); // CR LF after each line
        QTest::addColumn<QString>("advice");
        QTest::newRow("Microsoft: no service principal or mailbox permission")
            << QByteArray("535 5.7.3 Authentication unsuccessful [MW4PR03CA0071]") << "New-ServicePrincipal";
        QTest::newRow("Microsoft: SMTP AUTH off") << QByteArray("535 5.7.139 Authentication unsuccessful, "
                                                                "SmtpClientAuthentication is disabled for the Tenant.")
                                                  << "Set-CASMailbox";
        QTest::newRow("Microsoft: no basic auth")
            << QByteArray("550 5.7.30 Basic authentication is not supported for Client Submission.")
            << "no password sign-in";
        QTest::newRow("Google: error challenge")
            << "334 " + QByteArray("{\"status\":\"401\",\"schemes\":\"bearer\",\"scope\":\"https://mail.google.com/\"}").toBase64()
            << "refused the token (status 401, scope https://mail.google.com/)";
        QTest::newRow("Google: token not accepted")
            << QByteArray("535-5.7.8 Username and Password not accepted.\r\n535 5.7.8 https://support.google.com")
            << "the user name is the mailbox";
        QTest::newRow("other refusal: nothing to add") << QByteArray("535 5.7.1 Go away") << QString();
    }

    void smtpRefusal()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, advice);
        SmtpReply parsed;
        reply += "\r\n";
        QVERIFY(SmtpReply::take(reply, &parsed));
        const QString said = describeOAuthSmtpRefusal(parsed);
        QVERIFY2(advice.isEmpty() ? said.isEmpty() : said.contains(advice), qPrintable(said));
    }
};

QTEST_GUILESS_MAIN(OAuthTest)
#include "tst_oauth.moc"
