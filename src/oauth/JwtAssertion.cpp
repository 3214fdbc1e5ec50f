#include "oauth/JwtAssertion.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

namespace corvane {

namespace {

struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509 *cert) const { X509_free(cert); }
};
struct DigestContextFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Key files are a few kilobytes; anything far larger is not one.
constexpr qint64 MaxFileSize = 256 * 1024;

// Never a passphrase prompt on the terminal of an unattended service.
int noPassphrase(char *, int, int, void *)
{
    return -1;
}

std::unique_ptr<BIO, BioFree> memoryBio(const QByteArray &bytes)
{
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
}

// The file's bytes, or an error naming it. Only regular files: a FIFO would block.
QString readFile(const QString &path, const QString &what, QByteArray *bytes)
{
    if (path.trimmed().isEmpty())
        return QStringLiteral("No %1 file is named. Fill in its path in the OAuth settings.").arg(what);
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("The %1 file %2 does not exist. Check the path in the OAuth settings.").arg(what, path);
    if (!info.isFile() || info.size() > MaxFileSize)
        return QStringLiteral("%1 is not a %2 file (not a regular file of at most %3 KB). Check the path in the "
                              "OAuth settings.")
            .arg(path, what)
            .arg(MaxFileSize / 1024);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("The %1 file %2 cannot be read: %3. Make it readable by the user the service runs as.")
            .arg(what, path, file.errorString());
    *bytes = file.read(MaxFileSize + 1);
    return QString();
}

QString privateKeyFrom(const QByteArray &pem, const QString &source, KeyPtr *key)
{
    key->reset(PEM_read_bio_PrivateKey(memoryBio(pem).get(), nullptr, noPassphrase, nullptr));
    ERR_clear_error();
    if (!*key) {
        if (pem.contains("ENCRYPTED"))
            return QStringLiteral("The private key in %1 is protected by a passphrase. Store it without one "
                                  "(openssl pkey -in old.pem -out new.pem), readable only by the service.")
                .arg(source);
        return QStringLiteral("No private key in PEM form was found in %1. Give the key as "
                              "\"-----BEGIN PRIVATE KEY-----\".")
            .arg(source);
    }
    if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA)
        return QStringLiteral("The private key in %1 is not an RSA key. The token endpoint takes RSA keys only.")
            .arg(source);
    if (EVP_PKEY_get_bits(key->get()) < 2048)
        return QStringLiteral("The RSA key in %1 is shorter than 2048 bits. Make a new key of 2048 bits or more.")
            .arg(source);
    return QString();
}

QByteArray compactJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray randomId()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes).toHex();
}

// header.claims, signed with SHA-256: RSA-PSS (salt as long as the digest) or PKCS #1 v1.5.
JwtResult signJwt(const QJsonObject &header, const QJsonObject &claims, EVP_PKEY *key, bool pss)
{
    const QByteArray input =
        JwtAssertion::base64Url(compactJson(header)) + '.' + JwtAssertion::base64Url(compactJson(claims));
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX *keyContext = nullptr; // belongs to ctx
    size_t length = 0;
    bool signedOk = ctx && EVP_DigestSignInit(ctx.get(), &keyContext, EVP_sha256(), nullptr, key) == 1;
    if (signedOk && pss)
        signedOk = EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING) == 1
            && EVP_PKEY_CTX_set_rsa_pss_saltlen(keyContext, RSA_PSS_SALTLEN_DIGEST) == 1;
    const auto data = reinterpret_cast<const unsigned char *>(input.constData());
    signedOk = signedOk && EVP_DigestSign(ctx.get(), nullptr, &length, data, size_t(input.size())) == 1;
    QByteArray signature(qsizetype(length), '\0');
    signedOk = signedOk
        && EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &length, data,
                          size_t(input.size()))
            == 1;
    ERR_clear_error();
    if (!signedOk)
        return {QByteArray(), QStringLiteral("Signing the token request with the private key failed in OpenSSL. "
                                             "Check that the key file holds a valid RSA key.")};
    signature.truncate(qsizetype(length));
    return {input + '.' + JwtAssertion::base64Url(signature), QString()};
}

QString expiry(const X509 *cert, qint64 nowMs)
{
    std::time_t now = std::time_t(nowMs / 1000);
    const ASN1_TIME *notAfter = X509_get0_notAfter(cert);
    if (X509_cmp_time(notAfter, &now) >= 0)
        return QString();
    std::tm tm{};
    ASN1_TIME_to_tm(notAfter, &tm);
    return QDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday).toString(Qt::ISODate);
}

} // namespace

QByteArray JwtAssertion::base64Url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

JwtResult JwtAssertion::microsoftClientAssertion(const QString &certificateFile, const QString &privateKeyFile,
                                                 const QString &clientId, const QString &audience, qint64 nowMs)
{
    QByteArray certPem;
    if (QString error = readFile(certificateFile, QStringLiteral("certificate"), &certPem); !error.isEmpty())
        return {QByteArray(), error};
    const X509Ptr cert(PEM_read_bio_X509(memoryBio(certPem).get(), nullptr, noPassphrase, nullptr));
    ERR_clear_error();
    if (!cert)
        return {QByteArray(), QStringLiteral("%1 holds no certificate in PEM form. Give the certificate uploaded "
                                             "to the app registration, as \"-----BEGIN CERTIFICATE-----\".")
                                  .arg(certificateFile)};
    if (const QString expired = expiry(cert.get(), nowMs); !expired.isEmpty())
        return {QByteArray(), QStringLiteral("The certificate in %1 expired on %2. Make a new one and upload it to "
                                             "the app registration.")
                                  .arg(certificateFile, expired)};

    QByteArray keyPem;
    if (QString error = readFile(privateKeyFile, QStringLiteral("private key"), &keyPem); !error.isEmpty())
        return {QByteArray(), error};
    KeyPtr key;
    const QString keyError = privateKeyFrom(keyPem, privateKeyFile, &key);
    keyPem.fill('\0');
    if (!keyError.isEmpty())
        return {QByteArray(), keyError};
    if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()) != 1) {
        ERR_clear_error();
        return {QByteArray(), QStringLiteral("The private key in %1 does not belong to the certificate in %2. Name "
                                             "the key the certificate was made with.")
                                  .arg(privateKeyFile, certificateFile)};
    }

    const int derLength = i2d_X509(cert.get(), nullptr);
    QByteArray der(derLength > 0 ? derLength : 0, '\0');
    auto out = reinterpret_cast<unsigned char *>(der.data());
    if (derLength <= 0 || i2d_X509(cert.get(), &out) != derLength)
        return {QByteArray(), QStringLiteral("The certificate in %1 cannot be encoded. Make a new one.")
                                  .arg(certificateFile)};

    const qint64 now = nowMs / 1000;
    const QJsonObject header{
        {QStringLiteral("alg"), QStringLiteral("PS256")},
        {QStringLiteral("typ"), QStringLiteral("JWT")},
        {QStringLiteral("x5t#S256"),
         QString::fromLatin1(base64Url(QCryptographicHash::hash(der, QCryptographicHash::Sha256)))},
    };
    const QJsonObject claims{
        {QStringLiteral("aud"), audience},
        {QStringLiteral("iss"), clientId},
        {QStringLiteral("sub"), clientId},
        {QStringLiteral("jti"), QString::fromLatin1(randomId())},
        {QStringLiteral("nbf"), now},
        {QStringLiteral("iat"), now},
        {QStringLiteral("exp"), now + MicrosoftLifetime},
    };
    return signJwt(header, claims, key.get(), true);
}

JwtResult JwtAssertion::googleServiceAccount(const QString &serviceAccountFile, const QString &mailbox,
                                             const QString &scope, const QString &audience, qint64 nowMs)
{
    QByteArray bytes;
    if (QString error = readFile(serviceAccountFile, QStringLiteral("service-account key"), &bytes);
        !error.isEmpty())
        return {QByteArray(), error};
    QJsonParseError parseError{};
    const QJsonObject json = QJsonDocument::fromJson(bytes, &parseError).object();
    bytes.fill('\0');
    const QString advice = QStringLiteral("Download a JSON key of the service account from the Google Cloud console.");
    if (parseError.error != QJsonParseError::NoError || json.isEmpty())
        return {QByteArray(), QStringLiteral("The service-account file %1 is not a JSON object (%2 at byte %3). %4")
                                  .arg(serviceAccountFile, parseError.errorString())
                                  .arg(parseError.offset)
                                  .arg(advice)};
    const QString type = json.value(QLatin1String("type")).toString();
    if (!type.isEmpty() && type != QLatin1String("service_account"))
        return {QByteArray(), QStringLiteral("%1 is a Google key of type \"%2\", not of a service account. %3")
                                  .arg(serviceAccountFile, type.left(40), advice)};
    const QString email = json.value(QLatin1String("client_email")).toString();
    const QByteArray pem = json.value(QLatin1String("private_key")).toString().toUtf8();
    if (email.isEmpty() || pem.isEmpty())
        return {QByteArray(), QStringLiteral("The service-account file %1 lacks \"%2\". %3")
                                  .arg(serviceAccountFile,
                                       email.isEmpty() ? QStringLiteral("client_email") : QStringLiteral("private_key"),
                                       advice)};
    KeyPtr key;
    if (QString error = privateKeyFrom(pem, QStringLiteral("the service-account file ") + serviceAccountFile, &key);
        !error.isEmpty())
        return {QByteArray(), error};

    QJsonObject header{{QStringLiteral("alg"), QStringLiteral("RS256")}, {QStringLiteral("typ"), QStringLiteral("JWT")}};
    if (const QString keyId = json.value(QLatin1String("private_key_id")).toString(); !keyId.isEmpty())
        header.insert(QStringLiteral("kid"), keyId);
    const qint64 now = nowMs / 1000;
    const QJsonObject claims{
        {QStringLiteral("iss"), email},
        {QStringLiteral("sub"), mailbox},
        {QStringLiteral("scope"), scope},
        {QStringLiteral("aud"), audience},
        {QStringLiteral("iat"), now},
        {QStringLiteral("exp"), now + GoogleLifetime},
    };
    return signJwt(header, claims, key.get(), false);
}

} // namespace corvane
