// The dialogs on their own, driven with keys and clicks; what they
// applied is read back from the settings file, what they queued from the log.

#include "DialogTestSupport.h"

#include "dialogs/frmEmailTest.h"
#include "dialogs/frmSetDelivery.h"
#include "dialogs/frmSetEmailAccount.h"
#include "dialogs/frmSetEmailLists.h"
#include "dialogs/frmSetOAuth.h"
#include "storage/StorageTestUtil.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>

using namespace corvane;
using namespace corvane::test;

namespace {

enum Kind { Account, Lists, Test, OAuth, Delivery };

struct Opened : Driver {
    ProgramData data;
    QWidget owner;

    void open(int kind)
    {
        Settings &s = data.settings;
        QWidget *w = nullptr;
        if (kind == Account)
            w = new frmSetEmailAccount(s, &owner);
        else if (kind == Lists)
            w = new frmSetEmailLists(s, &owner);
        else if (kind == OAuth)
            w = new frmSetOAuth(s, &owner);
        else if (kind == Delivery)
            w = new frmSetDelivery(s, &owner);
        else
            w = new frmEmailTest(s.RecipientLists, data.queue, &owner);
        if (!show(w))
            qFatal("the dialog did not become active");
    }
    bool on(const char *name) const { return get(QString::fromLatin1(name))->isEnabled(); }
    bool ticked(const char *name) const
    {
        return get(QString::fromLatin1(name))->property("checked").toBool();
    }
    void space(const char *name) const
    {
        get(QString::fromLatin1(name))->setFocus(Qt::TabFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    }
    QComboBox *combo(const char *name) const
    {
        return qobject_cast<QComboBox *>(get(QString::fromLatin1(name)));
    }
};

QString box(int list, int slot)
{
    return slot ? QStringLiteral("txtList%1Email(%2)").arg(list).arg(slot)
                : QStringLiteral("txtName(%1)").arg(list);
}

} // namespace

class DialogsTest : public QObject {
    Q_OBJECT

private slots:
    void priorityShownAndStored_data()
    {
        QTest::addColumn<int>("stored");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("typed"); // the combo box's keyboard search
        QTest::addColumn<int>("saved");
        QTest::newRow("high, then low") << 1 << "High" << "L" << 2;
        QTest::newRow("above 2 shows normal") << 3 << "Normal" << "" << 0;
        QTest::newRow("255 shows normal, then high") << 255 << "Normal" << "H" << 1;
    }
    void priorityShownAndStored()
    {
        QFETCH(int, stored);
        QFETCH(QString, shown);
        QFETCH(QString, typed);
        QFETCH(int, saved);
        Opened t;
        t.data.settings.AccountSettings.UseMime = true;
        t.data.settings.AccountSettings.Priority = std::uint8_t(stored);
        t.open(Account);
        QCOMPARE(t.combo("cmbPriority")->currentText(), shown);
        QVERIFY(!t.combo("cmbPriority")->isEditable());
        t.combo("cmbPriority")->setFocus();
        QTest::keyClicks(t.combo("cmbPriority"), typed);
        t.press(QStringLiteral("cmdOk"));
        QCOMPARE(int(t.data.readBack().AccountSettings.Priority), saved);
    }

    void accountEnablingRules()
    {
        Opened t;
        AccountSettingsRecord &a = t.data.settings.AccountSettings;
        a.UseMime = a.UseHtml = a.RequestReceipt = a.UseLogin = true;
        a.Pop3Server = QStringLiteral("pop.old.example");
        t.open(Account);
        QVERIFY(!t.on("lblPopServer") && !t.on("txtPopServer"));
        t.space("chkPopLogin");
        QVERIFY(t.on("lblPopServer") && t.on("txtPopServer"));
        t.type(QStringLiteral("txtPopServer"), QStringLiteral("pop.new.example"));
        t.space("chkPopLogin");
        QVERIFY(!t.on("lblPopServer") && !t.on("txtPopServer"));

        // Tab lands on the selected option; an arrow key selects the other.
        t.get(QStringLiteral("txtUserPassword"))->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QVERIFY(!t.ticked("optEncodeType(0)") && !t.on("cmbPriority"));
        for (const char *name : {"chkHtml", "chkReceipt", "chkLogin"})
            QVERIFY2(!t.ticked(name) && !t.on(name), name);
        QVERIFY(t.on("chkPopLogin"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
        for (const char *name : {"cmbPriority", "chkHtml", "chkReceipt", "chkLogin"})
            QVERIFY2(t.on(name) && !t.ticked(name), name);
        t.press(QStringLiteral("cmdOk"));
        const AccountSettingsRecord file = t.data.readBack().AccountSettings;
        QVERIFY(file.UseMime && !file.UseUUEncode && !file.UseHtml && !file.RequestReceipt);
        // The disabled box is applied like the others.
        QCOMPARE(file.Pop3Server, QStringLiteral("pop.new.example"));

        // A UUEncode account shows its stored flags, disabled, and keeps them.
        Opened u;
        u.data.settings.AccountSettings.UseHtml = true;
        u.open(Account);
        QVERIFY(u.ticked("optEncodeType(1)") && u.ticked("chkHtml") && !u.on("chkHtml"));
        u.press(QStringLiteral("cmdOk"));
        QVERIFY(u.data.readBack().AccountSettings.UseHtml);
        QVERIFY(u.data.readBack().AccountSettings.UseUUEncode);
    }

    void boxesAreStoredTrimmedOnOneLine_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("pasted");
        QTest::addColumn<QString>("stored");
        QTest::newRow("server") << int(Account) << "txtServer" << " smtp.example.com  " << false << "smtp.example.com";
        QTest::newRow("server emptied") << int(Account) << "txtServer" << "" << false << "";
        QTest::newRow("pasted lines") << int(Account) << "txtServer" << "a\r\nb\nBcc: x" << true << "a  b Bcc: x";
        QTest::newRow("address") << int(Lists) << box(2, 3) << "  ops@plant.example " << false << "ops@plant.example";
        QTest::newRow("only spaces") << int(Lists) << box(5, 16) << "    " << false << "";
        QTest::newRow("single @") << int(Lists) << box(8, 9) << "@" << false << "@";
        QTest::newRow("list name") << int(Lists) << box(3, 0) << "  Night Shift " << false << "Night Shift";
        QTest::newRow("name unchecked") << int(Lists) << box(6, 0) << "<b>;" << false << "<b>;";
        QTest::newRow("pasted name") << int(Lists) << box(1, 0) << "Day\r\nShift" << true << "Day  Shift";
    }
    void boxesAreStoredTrimmedOnOneLine()
    {
        QFETCH(int, kind);
        QFETCH(QString, box);
        QFETCH(QString, typed);
        QFETCH(bool, pasted);
        QFETCH(QString, stored);
        Opened t;
        Settings &s = t.data.settings;
        s.AccountSettings.SmtpServer = s.AccountSettings.UserPassword = QStringLiteral("old");
        for (int n = 1; n <= 8; ++n)
            s.RecipientLists[n].Addresses[n] = QStringLiteral("kept%1@plant.example").arg(n);
        const Settings before = s;
        t.open(kind);
        // The account reaches the service's next send as soon as it is applied.
        int applied = 0;
        QString serverWhenApplied;
        if (auto *account = qobject_cast<frmSetEmailAccount *>(t.dialog.data()))
            connect(account, &frmSetEmailAccount::accountApplied, this, [&] {
                ++applied;
                serverWhenApplied = s.AccountSettings.SmtpServer;
            });
        t.type(box, pasted ? QString() : typed);
        if (pasted) {
            QApplication::clipboard()->setText(typed);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
        }
        t.press(QStringLiteral("cmdOk"));
        settle();
        QVERIFY(t.dialog.isNull());
        // The whole file is written: the other dialog's settings too.
        const Settings file = t.data.readBack();
        const AccountSettingsRecord &a = file.AccountSettings, &was = before.AccountSettings;
        QCOMPARE(a.SmtpServer, box == QLatin1String("txtServer") ? stored : was.SmtpServer);
        QCOMPARE(a.UserPassword, was.UserPassword);
        QCOMPARE(s.AccountSettings.SmtpServer, a.SmtpServer);
        QCOMPARE(applied, kind == Account ? 1 : 0);
        if (applied)
            QCOMPARE(serverWhenApplied, a.SmtpServer);
        for (int n = 1; n <= 8; ++n) {
            for (int k = 0; k <= 16; ++k) {
                const QString &was = k ? before.RecipientLists[n].Addresses[k] : before.RecipientLists[n].Name;
                const QString &is = k ? file.RecipientLists[n].Addresses[k] : file.RecipientLists[n].Name;
                QCOMPARE(is, ::box(n, k) == box ? stored : was);
            }
        }
    }

    void firstFailingAddressAcrossPages()
    {
        Opened t;
        t.open(Lists);
        t.type(box(1, 0), QStringLiteral("Operators"));
        t.type(box(3, 5), QStringLiteral("night shift"));
        t.type(box(1, 16), QStringLiteral(" <b>nobody "));
        t.type(box(6, 2), QStringLiteral("six@plant.example"));
        const QString tail = QStringLiteral(" is not valid.  Please correct before saving.");
        for (const QString &expected : {QStringLiteral(" <b>nobody  on email list 1"),
                                        QStringLiteral("night shift on email list 3")}) {
            SeenMessageBox seen;
            answerMessageBox(&seen, t.dialog);
            t.press(QStringLiteral("cmdOk"));
            QVERIFY(seen.seen && seen.plain && seen.oneButton && seen.ownerStillOpen);
            QCOMPARE(seen.caption, QStringLiteral("Invalid Email Address!"));
            QCOMPARE(seen.icon, QMessageBox::Information);
            QCOMPARE(seen.text, expected + tail);
            settle();
            // Still open on the page it showed, edits kept, nothing applied or saved.
            QVERIFY(t.dialog && t.dialog->isVisible());
            QCOMPARE(t.dialog->findChild<QTabWidget *>()->currentIndex(), 5);
            QCOMPARE(t.text(box(1, 0)), QStringLiteral("Operators"));
            QVERIFY(t.data.settings.RecipientLists[1].Name.isEmpty());
            QVERIFY(!QFile::exists(t.data.settings.SettingsFilePath));
            t.type(box(1, 16), QStringLiteral("nobody@plant.example"));
            t.type(box(6, 2), QStringLiteral("six@plant.example"));
        }
    }

    void focusOrder_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("popAndMime");
        QTest::addColumn<QStringList>("order");
        const QStringList texts{"txtServer", "txtPopServer", "txtFromName", "txtFromEmail",
                                "txtUserName", "txtUserPassword"};
        // An option group is one stop: its selected option.
        QTest::newRow("account") << int(Account) << true
            << texts + QStringList{"optEncodeType(0)", "cmbPriority", "chkHtml", "chkReceipt",
                                   "chkLogin", "chkPopLogin", "cmdOk", "cmdCancel", "txtServer"};
        QStringList lean = texts;
        lean.removeAt(1);
        QTest::newRow("account, disabled skipped") << int(Account) << false
            << lean + QStringList{"optEncodeType(1)", "chkPopLogin", "cmdOk", "cmdCancel", "txtServer"};
        QStringList lists;
        for (int n = 1; n <= 8; ++n) {
            for (int k = 0; k <= 16; ++k)
                lists << box(n, k) << (n == 8 && k == 2 ? QStringList{"qt_tabwidget_tabbar"} : QStringList{});
        }
        QTest::newRow("lists") << int(Lists) << false << lists + QStringList{"cmdOk", "cmdCancel", box(1, 0)};
        QTest::newRow("test") << int(Test) << false
            << QStringList{"cmbList", "txtSubject", "txtText", "cmdSend", "cmdCancel", "cmbList"};
    }
    void focusOrder()
    {
        QFETCH(int, kind);
        QFETCH(bool, popAndMime);
        QFETCH(QStringList, order);
        Opened t;
        t.data.settings.AccountSettings.UseMime = t.data.settings.AccountSettings.UsePopLogin = popAndMime;
        t.open(kind);
        QCOMPARE(Driver::tabWalk(int(order.size()) - 1), order);
        if (kind == Lists) { // backwards over a page boundary
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
            QCOMPARE(QApplication::focusWidget()->objectName(), box(8, 16));
        }
    }

    void failedSaveIsShownAndTheDialogCloses_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("readOnly");
        QTest::newRow("account, folder is a file") << int(Account) << false;
        QTest::newRow("lists, read-only folder") << int(Lists) << true;
    }
    void failedSaveIsShownAndTheDialogCloses()
    {
        QFETCH(int, kind);
        QFETCH(bool, readOnly);
        Opened t;
        Settings &s = t.data.settings;
        ReadOnlyFolder folder;
        QString why;
        if (readOnly && !folder.engage(t.data.folder(), &why))
            QSKIP(qPrintable(why));
        if (!readOnly) {
            writeBytes(t.data.folder() + QStringLiteral("/file"), "x");
            s.SettingsFilePath = t.data.folder() + QStringLiteral("/file/Corvane.ini");
        }
        t.open(kind);
        t.type(kind == Account ? QStringLiteral("txtServer") : box(2, 2), QStringLiteral("a@b"));
        SeenMessageBox seen;
        answerMessageBox(&seen, t.dialog);
        t.press(QStringLiteral("cmdOk"));
        QVERIFY(seen.seen && seen.plain && seen.oneButton && seen.ownerStillOpen);
        QCOMPARE(seen.caption, QStringLiteral("Error"));
        QCOMPARE(seen.icon, QMessageBox::NoIcon);
        QVERIFY2(seen.text.contains(s.SettingsFilePath), qPrintable(seen.text));
        settle();
        QVERIFY(t.dialog.isNull());
        // In use all the same.
        QCOMPARE(kind == Account ? s.AccountSettings.SmtpServer : s.RecipientLists[2].Addresses[2],
                 QStringLiteral("a@b"));
    }

    void oauthFieldsFollowTheProvider_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("typed"); // the provider list's keyboard search
        QTest::addColumn<QStringList>("shown"); // in Tab order
        QTest::addColumn<QString>("saved");
        const QStringList urlAndScope{"txtTokenUrl", "txtScope", "txtProxy", "txtProxyPassword"},
            grant{"txtClientId", "txtClientSecret", "txtRefreshToken"};
        const QStringList google = QStringList{"txtServiceAccountFile"} + grant + urlAndScope;
        const QStringList custom = QStringList{"txtTokenUrl"} + grant + urlAndScope.mid(1);
        QTest::newRow("off to Microsoft") << "" << "M" << QStringList{"txtTenant", "txtClientId", "txtClientSecret",
            "txtCertificateFile", "txtPrivateKeyFile"} + urlAndScope << "Microsoft";
        QTest::newRow("Microsoft to Google") << "Microsoft" << "G" << google << "Google";
        QTest::newRow("any case") << " google" << "" << google << "Google";
        QTest::newRow("off to Custom") << "" << "C" << custom << "Custom";
        QTest::newRow("Custom to off") << "Custom" << "N" << QStringList{} << "";
        QTest::newRow("unknown name kept") << "Okta" << "" << custom << "Okta";
    }
    void oauthFieldsFollowTheProvider()
    {
        QFETCH(QString, stored);
        QFETCH(QString, typed);
        QFETCH(QStringList, shown);
        QFETCH(QString, saved);
        Opened t;
        t.data.settings.OAuth.Provider = stored;
        t.open(OAuth);
        QVERIFY(!t.combo("cmbProvider")->isEditable());
        QTest::keyClicks(QApplication::focusWidget(), typed);
        // Exactly the shown boxes take the focus: the others are hidden.
        QCOMPARE(Driver::tabWalk(int(shown.size()) + 3),
                 QStringList("cmbProvider") + shown + QStringList({"cmdOk", "cmdCancel", "cmbProvider"}));
        for (QLineEdit *box : t.dialog->findChildren<QLineEdit *>()) {
            const QString name = box->objectName();
            QCOMPARE(t.get("lbl" + name.mid(3))->isVisible(), box->isVisible());
            const bool secret = name.endsWith("Secret") || name.endsWith("Token") || name.endsWith("Password");
            QCOMPARE(box->echoMode(), secret ? QLineEdit::Password : QLineEdit::Normal);
        }
        t.press("cmdOk");
        QCOMPARE(t.data.readBack().OAuth.Provider, saved);
    }

    void oauthAppliedOnlyByItsButton_data()
    {
        QTest::addColumn<QString>("leave"); // empty: the window is closed
        QTest::newRow("applied") << "cmdOk";
        QTest::newRow("cancelled") << "cmdCancel";
        QTest::newRow("window closed") << "";
    }
    void oauthAppliedOnlyByItsButton()
    {
        QFETCH(QString, leave);
        Opened t;
        OAuthSettingsRecord &oauth = t.data.settings.OAuth;
        oauth.Tenant = "old.example";
        t.open(OAuth);
        int applied = 0;
        connect(qobject_cast<frmSetOAuth *>(t.dialog.data()), &frmSetOAuth::oauthApplied, this, [&] { ++applied; });
        QTest::keyClicks(t.combo("cmbProvider"), "M");
        t.type("txtTenant", " contoso.example ");
        t.type("txtClientSecret", " s3cret ");
        QTest::keyClick(t.combo("cmbProvider"), Qt::Key_Down); // on to Google: what was typed is kept
        const QString token(300, 't'); // longer than the old keys' 254
        t.type("txtRefreshToken", token);
        leave.isEmpty() ? void(t.dialog->close()) : t.press(leave);
        settle();
        QVERIFY(t.dialog.isNull());
        const auto fields = [](const OAuthSettingsRecord &o) {
            return QStringList{o.Provider, o.Tenant, o.ClientSecret, o.RefreshToken};
        };
        const bool ok = leave == "cmdOk";
        const QStringList expected = ok ? QStringList{"Google", "contoso.example", "s3cret", token}
                                        : QStringList{"", "old.example", "", ""};
        QCOMPARE(applied, ok ? 1 : 0);
        QCOMPARE(fields(oauth), expected);
        QCOMPARE(QFile::exists(t.data.settings.SettingsFilePath), ok);
        if (ok)
            QCOMPARE(fields(t.data.readBack().OAuth), expected);
    }

    // Closing without applying is eachMenuItem's (test_dialog_windows).
    void deliveryApplied()
    {
        Opened t;
        AccountSettingsRecord &a = t.data.settings.AccountSettings;
        a.RetryHours = 1000000; // a large stored value is kept, not cut
        t.open(Delivery);
        int applied = 0;
        connect(qobject_cast<frmSetDelivery *>(t.dialog.data()), &frmSetDelivery::deliveryApplied, this,
                [&] { ++applied; });
        t.type("txtCaFile", " /etc/plant/ca.pem ");
        t.type("txtPerMinute", "30");
        t.type("txtDigestSeconds", "45");
        t.press("cmdOk");
        settle();
        QVERIFY(t.dialog.isNull());
        QCOMPARE(applied, 1);
        for (const AccountSettingsRecord &r : {a, t.data.readBack().AccountSettings})
            QCOMPARE(QStringList({r.CaFile, QString::number(r.RetryHours), QString::number(r.MaxPerMinute),
                                  QString::number(r.DigestSeconds)}),
                     QStringList({"/etc/plant/ca.pem", "1000000", "30", "45"}));
    }

    // The proxy's password has a box of its own and never shows in the
    // address; a refresh token renewed while the dialog is open is kept.
    void oauthProxyPasswordAndRenewedToken()
    {
        Opened t;
        OAuthSettingsRecord &oauth = t.data.settings.OAuth;
        oauth.Provider = "Google";
        oauth.RefreshToken = "before";
        oauth.Proxy = "http://corvane:S3cret%40x@proxy.plant:3128";
        t.open(OAuth);
        QCOMPARE(t.text("txtProxy"), "http://corvane@proxy.plant:3128");
        QCOMPARE(t.text("txtProxyPassword"), "S3cret@x");
        oauth.RefreshToken = "renewed";
        t.type("txtProxyPassword", "N3w@pass");
        t.press("cmdOk");
        QCOMPARE(t.data.readBack().OAuth.RefreshToken, "renewed");
        QCOMPARE(t.data.readBack().OAuth.Proxy, "http://corvane:N3w%40pass@proxy.plant:3128");
    }

    void testEntriesNameEveryList()
    {
        Opened t;
        t.data.settings.RecipientLists[3].Name = QStringLiteral("Night Shift");
        t.data.settings.RecipientLists[8].Name = QStringLiteral(" Padded ");
        t.open(Test);
        QComboBox *list = t.combo("cmbList");
        QVERIFY(!list->isEditable());
        QCOMPARE(list->count(), 8);
        QCOMPARE(list->currentIndex(), 0);
        QCOMPARE(list->itemText(2), QStringLiteral("List 3 / Night Shift"));
        QCOMPARE(list->itemText(4), QStringLiteral("List 5 / "));
        QCOMPARE(list->itemText(7), QStringLiteral("List 8 /  Padded "));
    }

    void testSend_data()
    {
        QTest::addColumn<int>("downs"); // Down keys on the list box
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QByteArray>("logged");
        const QString noSubject = QStringLiteral("Please add a subject to this email and try again.");
        QTest::newRow("both blank") << 0 << "" << "" << noSubject << QByteArray();
        QTest::newRow("subject of spaces") << 0 << "   " << "x" << noSubject << QByteArray();
        QTest::newRow("text of spaces") << 0 << "s" << "  "
            << "Please add text to this email and try again." << QByteArray();
        QTest::newRow("fourth list, trimmed") << 3 << " Boiler 2 " << " 8.7 bar  " << QString()
            << QByteArray("Address: list4@x\r\nSubject: Boiler 2\r\nText: 8.7 bar\r\n");
        QTest::newRow("list without addresses") << 5 << "s" << "t" << QString() << QByteArray();
    }
    void testSend()
    {
        QFETCH(int, downs);
        QFETCH(QString, subject);
        QFETCH(QString, text);
        QFETCH(QString, refusal);
        QFETCH(QByteArray, logged);
        Opened t;
        for (int n = 1; n <= 5; ++n)
            t.data.settings.RecipientLists[n].Addresses[1] = QStringLiteral("list%1@x").arg(n);
        t.open(Test);
        for (int i = 0; i < downs; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        for (const QString &typed : {subject, text}) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QTest::keyClicks(QApplication::focusWidget(), typed);
        }
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        SeenMessageBox seen;
        if (!refusal.isEmpty())
            answerMessageBox(&seen, t.dialog);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space); // on "Send Email"
        settle();
        if (refusal.isEmpty()) {
            QVERIFY(t.dialog.isNull());
            QVERIFY2(logged.isEmpty() ? t.data.logged().isEmpty() : t.data.logged().contains(logged),
                     t.data.logged().constData());
            return;
        }
        QVERIFY(seen.seen && seen.plain && seen.oneButton && seen.ownerStillOpen);
        QCOMPARE(seen.caption, QStringLiteral("Error"));
        QCOMPARE(seen.icon, QMessageBox::NoIcon);
        QCOMPARE(seen.text, refusal);
        QVERIFY(t.dialog && t.dialog->isVisible());
        QCOMPARE(t.text(QStringLiteral("txtSubject")), subject);
        QVERIFY(t.data.logged().isEmpty());
    }

    void fullQueueIsReportedAndTheDialogStaysUsable()
    {
        Opened t;
        t.data.settings.RecipientLists[1].Addresses[1] = QStringLiteral("a@x");
        while (t.data.queue.QueueEmail(1, QStringLiteral("s"), QStringLiteral("t")) == QueueResult::Queued) {
        }
        const QByteArray logBefore = t.data.logged();
        t.open(Test);
        t.type(QStringLiteral("txtSubject"), QStringLiteral("Boiler 2"));
        t.type(QStringLiteral("txtText"), QStringLiteral("high"));
        SeenMessageBox seen;
        answerMessageBox(&seen, t.dialog);
        t.press(QStringLiteral("cmdSend"));
        QVERIFY(seen.seen && seen.plain && seen.oneButton);
        QCOMPARE(seen.caption, QStringLiteral("Error"));
        settle();
        QVERIFY(t.dialog && t.dialog->isVisible());
        QCOMPARE(t.text(QStringLiteral("txtSubject")), QStringLiteral("Boiler 2"));
        QCOMPARE(t.data.logged(), logBefore);
        t.press(QStringLiteral("cmdCancel"));
        settle();
        QVERIFY(t.dialog.isNull());
    }
};

QTEST_MAIN(DialogsTest)
#include "tst_dialogs.moc"
