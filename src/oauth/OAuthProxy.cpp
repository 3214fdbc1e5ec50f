#include "oauth/OAuthProxy.h"

#include <QNetworkProxyFactory>

namespace corvane {

namespace {

const QString kAdvice = QStringLiteral("Give Proxy in [Email_OAuth] as http://host:port or "
                                       "http://user:password@host:port, \"system\" for the system's proxy, or leave "
                                       "it empty to reach the token endpoint directly.");

bool isSystem(const QString &setting)
{
    return setting.compare(QLatin1String("system"), Qt::CaseInsensitive) == 0;
}

// "proxy:3128" is taken as http://proxy:3128.
QUrl urlOf(const QString &setting)
{
    const QString text = setting.contains(QLatin1String("://")) ? setting : QStringLiteral("http://") + setting;
    return QUrl(text, QUrl::TolerantMode);
}

} // namespace

OAuthProxy OAuthProxy::fromSetting(const QString &setting)
{
    OAuthProxy proxy;
    const QString text = setting.trimmed();
    if (text.isEmpty())
        return proxy;
    if (isSystem(text)) {
        proxy.m_mode = Mode::System;
        return proxy;
    }
    proxy.m_mode = Mode::Http;
    const QUrl url = urlOf(text);
    QString wrong;
    if (!url.isValid() || url.host().isEmpty())
        wrong = QStringLiteral("names no host");
    else if (url.scheme() != QLatin1String("http"))
        wrong = QStringLiteral("is not an http:// address (the token requests reach a proxy in plain HTTP and "
                               "tunnel through it)");
    else if (url.port() <= 0)
        wrong = QStringLiteral("names no port");
    else if (url.path().size() > 1 || url.hasQuery() || url.hasFragment())
        wrong = QStringLiteral("has more than a host and a port");
    else if (url.userName().isEmpty() && !url.password().isEmpty())
        wrong = QStringLiteral("holds a password without a user name");
    if (!wrong.isEmpty()) {
        proxy.m_error = QStringLiteral("The Proxy in [Email_OAuth] %1. %2").arg(wrong, kAdvice);
        return proxy;
    }
    proxy.m_proxy = QNetworkProxy(QNetworkProxy::HttpProxy, url.host(), quint16(url.port()),
                                  url.userName(QUrl::FullyDecoded), url.password(QUrl::FullyDecoded));
    return proxy;
}

QNetworkProxy OAuthProxy::forEndpoint(const QUrl &endpoint) const
{
    if (m_mode != Mode::System)
        return m_proxy;
    // Qt asks the platform: libproxy (the environment) on Linux, WinHTTP on Windows.
    const QNetworkProxy chosen =
        QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(endpoint)).value(0, m_proxy);
    return chosen.type() == QNetworkProxy::DefaultProxy ? m_proxy : chosen;
}

QString OAuthProxy::describe(const QNetworkProxy &proxy)
{
    if (proxy.type() == QNetworkProxy::NoProxy || proxy.type() == QNetworkProxy::DefaultProxy)
        return QString();
    const QString user = proxy.user().isEmpty() ? QString() : QStringLiteral(" (user %1)").arg(proxy.user());
    return QStringLiteral("the proxy %1:%2%3").arg(proxy.hostName()).arg(proxy.port()).arg(user);
}

QString OAuthProxy::failure(const QNetworkProxy &proxy, const ProxyAnswer &answer, const QString &host)
{
    QString name = describe(proxy);
    name[0] = name[0].toUpper(); // a sentence of its own
    if (answer.status == 0)
        return QStringLiteral("%1 could not be reached: %2. Check the host and port in Proxy ([Email_OAuth]) and "
                              "that the proxy runs.")
            .arg(name, answer.networkError);
    const QString said = QStringLiteral("%1 refused the tunnel to the token endpoint %2 (CONNECT answered %3%4)")
                             .arg(name, host)
                             .arg(answer.status)
                             .arg(answer.reason.isEmpty() ? QString() : QLatin1Char(' ') + answer.reason);
    if (answer.status == 407 || answer.status == 401) // some proxies say 401 to a login they refuse
        return said
            + (proxy.user().isEmpty()
                   ? QStringLiteral(": it wants a user name and password. Put the proxy account into Proxy as "
                                    "http://user:password@host:port.")
                   : QStringLiteral(": it did not accept the user name and password in Proxy. Correct them in "
                                    "Proxy ([Email_OAuth]), or ask the proxy's administrator."));
    if (answer.status == 403)
        return said
            + QStringLiteral(": its rules do not let this machine reach %1. Ask the proxy's administrator to allow "
                             "CONNECT to %1 on port 443.")
                  .arg(host);
    return said + QStringLiteral(". Ask the proxy's administrator, or check Proxy in [Email_OAuth].");
}

QString OAuthProxy::addressOf(const QString &setting)
{
    const QString text = setting.trimmed();
    if (text.isEmpty() || isSystem(text) || !urlOf(text).isValid())
        return text;
    QUrl url = urlOf(text);
    url.setPassword(QString());
    return url.toString();
}

QString OAuthProxy::passwordOf(const QString &setting)
{
    const QString text = setting.trimmed();
    return text.isEmpty() || isSystem(text) ? QString() : urlOf(text).password(QUrl::FullyDecoded);
}

QString OAuthProxy::joined(const QString &address, const QString &password)
{
    const QString text = address.trimmed();
    if (password.isEmpty() || text.isEmpty() || isSystem(text) || !urlOf(text).isValid())
        return text;
    QUrl url = urlOf(text);
    url.setPassword(password, QUrl::DecodedMode);
    return url.toString(QUrl::FullyEncoded);
}

} // namespace corvane
