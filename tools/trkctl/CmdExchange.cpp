// trkctl find | repo status | repo passwd | repo get | repo delete | repo upload:
// the configurator side of the service's UDP configuration exchange.

#include <QCryptographicHash>
#include <QFileInfo>
#include <QHostInfo>
#include <QJsonArray>
#include <QNetworkInterface>
#include <cstdio>
#include <memory>

#include "Command.h"
#include "ConfigCheck.h"
#include "HostCheck.h"
#include "OperatorOutput.h"
#include "PasswordInput.h"
#include "ReplyExplain.h"
#include "ToolSupport.h"
#include "TrkRvx.h"
#include "UdpExchange.h"
#include "core/LibraryMemory.h"
#include "core/Repository.h"
#include "udp/CfgMessageType.h"
#include "udp/ConfigCommands.h"
#include "udp/UdpProtocol.h"

namespace trkctl {
namespace {

constexpr int kDefaultTimeoutMs = 10000;
// A name no repository lists: asking for it tells the password state.
constexpr char kPasswordProbeName[] = "trkctl-password-probe";

using RvxText = std::unique_ptr<char, RvxMemDeleter>;

// The command line checked --timeout already (a whole number in range).
int timeoutOf(const Args &args)
{
    // An unset --timeout gives the 10-second default; otherwise the value is taken as whole
    // seconds and turned into milliseconds, so "--timeout 3" waits 3000 ms for each answer.
    const std::string t = args.value("--timeout");
    return t.empty() ? kDefaultTimeoutMs : std::atoi(t.c_str()) * 1000;
}

// Reports HOST (the first positional argument) as failed, with advice built from the wait used and
// whether the exchange saw its datagrams refused; it returns the status that Fail gives back.
int noAnswer(const Args &args, const UdpExchange &x, int timeoutMs)
{
    return Fail(ArgText(args.positional[0]), UdpNoAnswerAdvice(ArgText(args.positional[0]), timeoutMs, x.refused()));
}

// A private key and its public texts.
struct Key {
    // The whole key file as read; its constData() is handed to the key routines as a
    // zero-terminated text.
    QByteArray pem;
    QByteArray modulus;    // public key text
    QByteArray exponent;   // second key text
};

// Reads a PEM private key and derives its two public texts; the texts feed the exchange messages
// and the proofs built from them.
bool loadKey(const std::string &file, Key *key, QString *error)
{
    // An empty path is refused before anything is read, so a missing --key gets its own message.
    if (file.empty()) {
        *error = QStringLiteral("a key file is needed (--key FILE)");
        return false;
    }
    // ReadWholeFile caps the read at kMaxKeyFileSize, so a wrong file given as the key is not read
    // in full.
    if (!ReadWholeFile(ArgText(file), kMaxKeyFileSize, &key->pem, error))
        return false;
    char *m = nullptr, *e = nullptr;
    // RSAKeyPublicText allocates both texts; the first is required, and both are released with
    // RVMemFree on failure as well as on success.
    if (RSAKeyPublicText(key->pem.constData(), &m, &e) != 0 || !m) {
        RVMemFree(m);
        RVMemFree(e);
        *error = QStringLiteral("not an RSA private key in PEM form");
        return false;
    }
    key->modulus = m;
    // When the library gives no second text, the fixed text "10001" stands in.
    key->exponent = e ? QByteArray(e) : QByteArray("10001");
    RVMemFree(m);
    RVMemFree(e);
    return true;
}

// `data` enciphered with the private key, as the hexadecimal text the service deciphers.
bool privEncrypt(const Key &key, const QByteArray &data, QByteArray *out)
{
    int length = 0;
    // RvxText owns the returned buffer and frees it through RvxMemDeleter on every return path; a
    // null buffer or a length of zero or less counts as failure.
    RvxText c(RSAPrivEncrypt(key.pem.constData(), data.constData(), data.size(), &length));
    if (!c || length <= 0)
        return false;
    *out = QByteArray(c.get(), length);
    return true;
}

// Prints MESSAGE_CONFIG replies as they come until a final one (any type but
// 0). Returns the exit status: 0 for type 1. A binary reply ends the wait too
// and is handed back in `binary`.
int followMessages(const Args &args, UdpExchange &x, int timeoutMs, QByteArray *binary = nullptr,
                   int *finalType = nullptr)
{
    // Each receive waits up to the full time-out afresh, so steady non-final replies keep the wait
    // going.
    for (;;) {
        QString text;
        QByteArray bin;
        if (!x.receive(timeoutMs, &text, &bin))
            return noAnswer(args, x, timeoutMs);
        // An empty text means the datagram was binary; it is returned only when the caller asked
        // for one, and is otherwise skipped.
        if (text.isEmpty()) {
            if (binary) {
                *binary = bin;
                return kExitOk;
            }
            continue;
        }
        const QStringList f = ReplyFields(text);
        // A DISCONNECT notice is printed with its run, but the wait goes on for the final message.
        if (f.size() >= 3 && f[1] == "DISCONNECT") {
            Say(QStringLiteral("[disconnect] the service restarts its configurations (run %1)").arg(f[2]));
            continue;
        }
        // Only five-field MESSAGE_CONFIG replies count: field 3 is the message text and field 4
        // its type.
        if (f.size() != 5 || f[1] != "MESSAGE_CONFIG")
            continue;
        const int type = f[4].toInt();
        Say(ExplainReply(type, f[3]));
        // Type 0 is an interim message. Any other type ends the wait: type 1 yields kExitOk, and a
        // type such as 2 yields kExitFailure with 2 stored in finalType.
        if (type != 0) {
            if (finalType)
                *finalType = type;
            return type == 1 ? kExitOk : kExitFailure;
        }
    }
}

// Checks that HOST resolves before opening the exchange, so a name that does not resolve is
// reported with its own error instead of a send failure.
bool openExchange(const Args &args, UdpExchange &x)
{
    QString error;
    if (!HostResolves(ArgText(args.positional[0]), &error)) {
        Fail(ArgText(args.positional[0]), error);
        return false;
    }
    if (!x.open(ArgText(args.positional[0]), &error)) {
        Fail(ArgText(args.positional[0]), error);
        return false;
    }
    return true;
}

// A reply of the given kind, skipping others, within the time-out.
bool awaitReply(UdpExchange &x, int timeoutMs, const char *kind, QStringList *fields)
{
    // Replies of other kinds are dropped, and each receive restarts the time-out; false means a
    // receive timed out.
    for (;;) {
        QString text;
        QByteArray bin;
        if (!x.receive(timeoutMs, &text, &bin))
            return false;
        const QStringList f = ReplyFields(text);
        if (f.size() >= 2 && f[1] == kind) {
            *fields = f;
            return true;
        }
    }
}

// Who the service on HOST is (its CONFIG_CONNECT_SET answer).
struct ServiceIdentity {
    // Field 2 of the seven-field answer; run, repository and version come from fields 3, 5 and 6,
    // and field 4 is not used.
    QString computer;
    QString run;
    QString repository;   // the index's path; empty when there is none
    QString directory;    // the service directory; empty when there is no index
    QString version;
};

// Sends CONFIG_CONNECT_GET and accepts only a seven-field CONFIG_CONNECT_SET; any other count
// counts as no answer.
bool askIdentity(const Args &args, UdpExchange &x, ServiceIdentity *who)
{
    x.sendText(QStringLiteral("RVXUDP|CONFIG_CONNECT_GET"));
    QStringList f;
    if (!awaitReply(x, timeoutOf(args), "CONFIG_CONNECT_SET", &f) || f.size() != 7)
        return false;
    who->computer = f[2];
    who->run = f[3];
    who->repository = f[5];
    who->version = f[6];
    const QFileInfo repository(f[5]);
    // When the reported path ends in the index file name, compared without case, the directory is
    // that file's parent; otherwise the path is taken as the directory itself. An empty path gives
    // an empty directory.
    who->directory = f[5].isEmpty() ? QString()
                     : repository.fileName().compare(QLatin1String(repo::kIndexName), Qt::CaseInsensitive) == 0
                         ? repository.path()
                         : f[5];
    return true;
}

int find(const Args &args)
{
    UdpExchange x;
    if (!openExchange(args, x))
        return kExitFailure;
    ServiceIdentity who;
    if (!askIdentity(args, x, &who))
        return noAnswer(args, x, timeoutOf(args));
    // The JSON form carries the host as given and leaves out the derived service directory.
    if (args.has("--json")) {
        PrintJson(QJsonObject{{"host", ArgText(args.positional[0])},
                              {"computer", who.computer},
                              {"service", who.run},
                              {"repository", who.repository},
                              {"version", who.version}});
        return kExitOk;
    }
    Say(QStringLiteral("computer:   %1").arg(who.computer));
    Say(QStringLiteral("run:        %1").arg(who.run));
    Say(QStringLiteral("repository: %1").arg(who.repository.isEmpty() ? QStringLiteral("(missing)") : who.repository));
    Say(QStringLiteral("version:    %1").arg(who.version));
    return kExitOk;
}

// 1 when the repository password is set, 0 when it is the factory default,
// -1 when the service does not say.
int passwordState(UdpExchange &x, int timeoutMs)
{
    // Asks for a name no repository lists, with "-" in place of a proof; the kind of refusal tells
    // the password state without changing anything.
    x.sendText(QStringLiteral("RVXUDP|GET_CONFIG|%1|-").arg(QLatin1String(kPasswordProbeName)));
    for (;;) {
        QStringList f;
        if (!awaitReply(x, timeoutMs, "MESSAGE_CONFIG", &f) || f.size() != 5)
            return -1;
        const int type = f[4].toInt();
        // Notices come before the verdict and are skipped.
        if (type == CFG_MSG_NOTICE)
            continue;
        // The service's error text about the unchanged default password means the factory password
        // is still in force.
        if (type == CFG_MSG_ERROR && f[3].contains(QString::fromUtf8("Не изменен пароль по умолчанию")))
            return 0;
        // A refusal means the password check ran, so a password is set; any other type, a wrong
        // field count or silence gives -1.
        return type == CFG_MSG_REFUSED ? 1 : -1;
    }
}

// The service's status answer: its run, its time and the configurations it
// lists. False when it does not answer.
struct ConfigStatus {
    QString run;
    QString time;
    QStringList configs;
};

bool askConfigStatus(UdpExchange &x, int timeoutMs, ConfigStatus *out)
{
    // Used by repo status and by repo get, where it resolves a bare file name.
    x.sendText(QStringLiteral("RVXUDP|GET_CONFIG_STATUS"));
    QStringList f;
    if (!awaitReply(x, timeoutMs, "CONFIG_STATUS_SET", &f) || f.size() < 5)
        return false;
    out->run = f[2];
    out->time = f[3];
    // Fields from the fifth on are joined again with "~|~", so a listing cut at that mark is whole
    // once more; it is then split into lines at CRLF, and empty lines are dropped.
    out->configs = f.mid(4).join(QStringLiteral("~|~")).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    return true;
}

int repoStatus(const Args &args)
{
    UdpExchange x;
    if (!openExchange(args, x))
        return kExitFailure;
    ConfigStatus answer;
    if (!askConfigStatus(x, timeoutOf(args), &answer))
        return noAnswer(args, x, timeoutOf(args));
    const QStringList &configs = answer.configs;
    // The reply does not tell whether the repository password is set; an
    // upload proof that the service cannot decipher would. The fetch of a
    // name no repository lists answers "not found" with a password set and
    // "factory-default password" without one.
    const int password = passwordState(x, timeoutOf(args));
    if (args.has("--json")) {
        QJsonObject o{{"host", ArgText(args.positional[0])},
                      {"service", answer.run},
                      {"time", answer.time},
                      {"configurations", QJsonArray::fromStringList(configs)}};
        if (password >= 0)
            o["password_set"] = password == 1;
        PrintJson(o);
        return kExitOk;
    }
    Say(QStringLiteral("run:  %1").arg(answer.run));
    Say(QStringLiteral("time: %1").arg(answer.time));
    Say(QStringLiteral("configurations: %1").arg(configs.size()));
    for (const QString &c : configs)
        Say("  " + c);
    if (password == 0)
        Say(QStringLiteral("password: not set: the repository still has its factory-default password, and the "
                           "service loads no configuration until it is set (trkctl repo passwd %1 --key KEY.pem)")
                .arg(ArgText(args.positional[0])));
    else if (password == 1)
        Say(QStringLiteral("password: set"));
    return kExitOk;
}

int repoPasswd(const Args &args)
{
    QString error;
    Key newKey, oldKey;
    if (!loadKey(args.value("--key"), &newKey, &error))
        return Fail(ArgText(args.value("--key")), error);
    // From the factory default any key can carry the old password.
    const std::string oldKeyFile = args.has("--old-key") ? args.value("--old-key") : args.value("--key");
    if (!loadKey(oldKeyFile, &oldKey, &error))
        return Fail(ArgText(oldKeyFile), error);
    // The old password is the factory one unless --old-password is given.
    const QByteArray oldPassword =
        args.has("--old-password") ? ArgText(args.value("--old-password")).toLocal8Bit() : QByteArray(cfgx::kFactoryPassword);
    QByteArray newPassword = ArgText(args.value("--password")).toLocal8Bit();
    // A --password given on the command line is used as is, even when it is empty; only without it
    // does ReadPassword supply one, and the empty check below covers both cases.
    if (!args.has("--password") && !ReadPassword(args, QStringLiteral("New password"), &newPassword, &error))
        return Fail(QStringLiteral("--password-file"), error);
    if (newPassword.isEmpty())
        return Fail(QStringLiteral("--password"), QStringLiteral("the new password must not be empty"));
    QByteArray oldCipher, newCipher;
    // Both passwords are enciphered before the host is contacted, so a key or password problem
    // sends nothing; a failure is reported as a password too long for the key.
    if (!privEncrypt(oldKey, oldPassword, &oldCipher) || !privEncrypt(newKey, newPassword, &newCipher))
        return Fail(ArgText(args.value("--key")), QStringLiteral("the password is too long for the key"));

    UdpExchange x;
    if (!openExchange(args, x))
        return kExitFailure;
    // The message carries the old cipher with both old key texts, then the new cipher with only
    // the new key's first text.
    const QStringList fields = {QStringLiteral("RVXUDP"), QStringLiteral("PASSWORD_CHANGE"), QString::fromLatin1(oldCipher),
                                QString::fromLatin1(oldKey.modulus), QString::fromLatin1(oldKey.exponent),
                                QString::fromLatin1(newCipher), QString::fromLatin1(newKey.modulus)};
    x.sendText(fields.join('|'));
    int type = 0;
    // The final message type is kept to pick the hint below; the returned status stays the one
    // from followMessages.
    const int rc = followMessages(args, x, timeoutOf(args), nullptr, &type);
    // Without --old-password the change starts from the factory password,
    // which only works once.
    if (type == CFG_MSG_REFUSED && !args.has("--old-password"))
        std::fprintf(stderr, "trkctl: hint: the password is set already: add --old-key OLD.pem and "
                             "--old-password OLD\n");
    return rc;
}

int get(const Args &args)
{
    QString error;
    QString path = ArgText(args.positional[1]);
    // The output defaults to the last part of PATH, written in the current directory.
    const QString out = args.has("--out") ? ArgText(args.value("--out")) : QFileInfo(path).fileName();
    const Existing existing = args.has("--force") ? Existing::Replace : Existing::Keep;
    // QFileInfo::exists follows links, so a dangling link would read as absent; isSymLink catches
    // that case so that no link is replaced without --force.
    if ((QFileInfo::exists(out) || QFileInfo(out).isSymLink()) && existing == Existing::Keep)
        return Fail(out, QStringLiteral("exists; not overwritten (add --force to replace it)"));
    Key key;
    if (!loadKey(args.value("--key"), &key, &error))
        return Fail(ArgText(args.value("--key")), error);
    QByteArray proof;
    // The proof is the key's first public text, hashed with MD5, written as hex, and enciphered
    // with the private key.
    if (!privEncrypt(key, QCryptographicHash::hash(key.modulus, QCryptographicHash::Md5).toHex(), &proof))
        return Fail(ArgText(args.value("--key")), QStringLiteral("cannot make the password proof"));
    UdpExchange x;
    if (!openExchange(args, x))
        return kExitFailure;
    // A bare file name stands for the listed path that ends in it.
    if (!path.contains('/')) {
        ConfigStatus answer;
        if (!askConfigStatus(x, timeoutOf(args), &answer))
            return noAnswer(args, x, timeoutOf(args));
        QStringList matches;
        for (const QString &c : answer.configs)
            if (QFileInfo(c).fileName().compare(path, Qt::CaseInsensitive) == 0)
                matches << c;
        if (matches.size() > 1)
            return Fail(path, QStringLiteral("names %1 listed files: give the path (%2)")
                                  .arg(matches.size())
                                  .arg(matches.join(QStringLiteral(", "))));
        if (matches.size() == 1)
            path = matches.first();
    }
    x.sendText(QStringLiteral("RVXUDP|GET_CONFIG|%1|%2").arg(path, QString::fromLatin1(proof)));
    QByteArray reply;
    // The wait ends at the binary reply or at a final message; a final type 1 without any file is
    // still a failure here.
    const int rc = followMessages(args, x, timeoutOf(args), &reply);
    if (rc != kExitOk || reply.isEmpty())
        return rc == kExitOk ? kExitFailure : rc;
    // "RVXUDP~|~ENCRYPT_CFG_CONFIG~|~<run>~|~<N>~|~<N enciphered bytes>"
    const QByteArray head(udp::kConfigFileReply);
    if (!reply.startsWith(head))
        return Fail(QStringLiteral("reply"), QStringLiteral("not a configuration file"));
    // The search starts after the fixed head, so afterRun is the mark after the run and afterLen
    // the mark after the length; the length text lies between the two.
    const int afterRun = reply.indexOf("~|~", head.size());
    const int afterLen = afterRun < 0 ? -1 : reply.indexOf("~|~", afterRun + 3);
    if (afterLen < 0)
        return Fail(QStringLiteral("reply"), QStringLiteral("malformed"));
    const int n = reply.mid(afterRun + 3, afterLen - afterRun - 3).toInt();
    QByteArray file = reply.mid(afterLen + 3);
    // The declared length must equal the bytes that follow. For example "~|~12~|~" must be
    // followed by exactly 12 bytes, and a cut-off datagram fails here.
    if (n != file.size())
        return Fail(QStringLiteral("reply"), QStringLiteral("length does not match"));
    RC4_KEY state;
    // RC4 with the fixed file key both enciphers and deciphers, so the same steps upload uses
    // restore the plain file here.
    RC4CodePrepare_Key(cfgx::kFileCipherKey, cfgx::kFileCipherKeyLength, &state);
    RC4Code(file.data(), static_cast<uint32_t>(file.size()), &state);
    // A configuration carries its passwords: the copy is the owner's only.
    if (!WritePrivateFile(out, file, existing, &error))
        return Fail(out, error);
    Say(QStringLiteral("written: %1 (%2 bytes)").arg(out).arg(file.size()));
    return kExitOk;
}

int remove(const Args &args)
{
    QString error;
    Key key;
    if (!loadKey(args.value("--key"), &key, &error))
        return Fail(ArgText(args.value("--key")), error);
    QByteArray password;
    // The password comes from --password, --password-file, TRKCTL_PASSWORD or a prompt, as the
    // command help describes.
    if (!ReadPassword(args, kRepositoryPassword, &password, &error))
        return Fail(QStringLiteral("password"), error);
    QByteArray cipher;
    if (!privEncrypt(key, password, &cipher))
        return Fail(ArgText(args.value("--key")), QStringLiteral("cannot encipher the password"));
    UdpExchange x;
    if (!openExchange(args, x))
        return kExitFailure;
    // The path is sent exactly as given; there is no bare-name lookup as in get. The key's second
    // text goes with the cipher.
    x.sendText(QStringLiteral("RVXUDP|DELETE_CONFIG|%1|%2|%3")
                   .arg(ArgText(args.positional[1]), QString::fromLatin1(key.exponent), QString::fromLatin1(cipher)));
    return followMessages(args, x, timeoutOf(args));
}

// Whether `host` is this computer: only then are the start programs of the
// file checked here.
bool isThisComputer(const QString &host)
{
    QHostAddress address;
    // A literal address is used as is; a name is looked up, and only its first address is
    // compared.
    if (!address.setAddress(host)) {
        const QHostInfo info = QHostInfo::fromName(host);
        // A name that does not resolve counts as another computer, so start programs are not
        // checked.
        if (info.addresses().isEmpty())
            return false;
        address = info.addresses().first();
    }
    // Loopback or any address of a local interface counts as this computer.
    return address.isLoopback() || QNetworkInterface::allAddresses().contains(address);
}

// The same check as "config check", for the computer and the service
// directory of the service on HOST; the report is printed when it found
// errors, the result line always.
bool uploadCheckPasses(const Args &args, const QString &settings, const ServiceIdentity &who, CheckSummary *summary)
{
    CheckOptions options;
    options.file = settings;
    options.computer = who.computer;
    options.serviceDir = who.directory;
    options.startPrograms = isThisComputer(ArgText(args.positional[0]));
    int rc;
    QStringList report;
    {
        SayCapture capture;
        rc = CheckConfiguration(options, summary);
        report = capture.lines;
    }
    // A failing check prints its whole report; a passing one prints a heading and only the
    // report's last line, the result line.
    if (rc != kExitOk) {
        for (const QString &line : report)
            Say(line);
    } else if (!report.isEmpty()) {
        Say(QStringLiteral("Checked for %1, service directory %2").arg(who.computer, who.directory));
        Say(report.last());
    }
    return rc == kExitOk;
}

// What installing the file will do, said before it is sent: the service
// stops the configuration's servers and programs, starts those of the file,
// and drops every Monitor session.
void announceRestart(const ServiceIdentity &who, const CheckSummary &summary)
{
    // An empty list is shown as "none" instead of an empty field.
    const auto names = [](const QStringList &list) {
        return list.isEmpty() ? QStringLiteral("none") : list.join(QStringLiteral(", "));
    };
    Say(QStringLiteral("Installing restarts configuration %1 on %2: the service stops its servers and programs and "
                       "starts these: servers: %3; programs: %4. Every Monitor session of the service is dropped "
                       "(trkctl status and the dashboard reconnect).")
            .arg(summary.configGuid, who.computer, names(summary.servers), names(summary.programs)));
}

// Loads the key, asks the service who it is, checks the file against that computer and directory,
// then packs, proves, enciphers and sends it in one datagram.
int upload(const Args &args)
{
    QString error;
    Key key;
    if (!loadKey(args.value("--key"), &key, &error))
        return Fail(ArgText(args.value("--key")), error);
    const QString settings = ArgText(args.positional[1]);
    UdpExchange x;
    if (!openExchange(args, x))
        return kExitFailure;
    ServiceIdentity who;
    // The identity is needed before the check, which uses the computer and service directory the
    // service reports.
    if (!askIdentity(args, x, &who))
        return noAnswer(args, x, timeoutOf(args));
    CheckSummary summary;
    // With --force a failed check is only announced and the upload goes on.
    if (!uploadCheckPasses(args, settings, who, &summary)) {
        if (!args.has("--force")) {
            std::fprintf(stderr, "trkctl: %s: not uploaded: the check above found errors (fix them, or add "
                                 "--force to install it anyway)\n",
                         settings.toLocal8Bit().constData());
            return kExitFailure;
        }
        std::fprintf(stderr, "trkctl: %s: uploading despite the errors above (--force)\n",
                     settings.toLocal8Bit().constData());
    }
    QByteArray plain, packed;
    if (!ReadWholeFile(settings, kMaxInputSize, &plain, &error))
        return Fail(settings, error);
    // A file that already starts with the packed mark is sent as read; any other file is packed
    // first.
    if (!plain.startsWith(repo::kPackedMark)) {
        if (!PackConfigureData(plain, &packed))
            return Fail(settings, QStringLiteral("cannot be packed"));
    } else {
        packed = plain;
    }
    QByteArray proof;
    // The proof covers the packed bytes before they are enciphered, as an MD5 hex text enciphered
    // with the private key.
    if (!privEncrypt(key, QCryptographicHash::hash(packed, QCryptographicHash::Md5).toHex(), &proof))
        return Fail(ArgText(args.value("--key")), QStringLiteral("cannot make the proof"));
    QByteArray body = packed;
    RC4_KEY state;
    RC4CodePrepare_Key(cfgx::kFileCipherKey, cfgx::kFileCipherKeyLength, &state);
    RC4Code(body.data(), static_cast<uint32_t>(body.size()), &state);
    // The service drops the datagram's last byte.
    const QByteArray datagram = QByteArray(udp::kNewConfigMark) + proof + '|' + QByteArray::number(body.size()) + '|' +
                                body + QByteArray(1, '\0');
    // The size limit is checked before the announcement, so nothing is said about a restart that
    // will not be sent.
    if (datagram.size() > 65000)
        return Fail(settings, QStringLiteral("too large for one datagram (%1 bytes packed)").arg(packed.size()));
    announceRestart(who, summary);
    x.sendRaw(datagram);
    return followMessages(args, x, timeoutOf(args));
}

}  // namespace

const CommandGroup &FindCommands()
{
    // Built once on first call. Each entry gives the name, usage, summary, help, the options that
    // take a value, the lowest and highest count of positional arguments, the handler and the bare
    // flags.
    static const CommandGroup group{
        "find", "find a service on the network",
        {{"", "HOST [--json]", "ask the service on HOST who it is (CONFIG_CONNECT_GET)",
          "Prints the computer name, the run identity, the repository path and the version.\n"
          "Options:\n"
          "  --json             a JSON document (see docs/trkctl-json.md)\n"
          "  --timeout SECONDS  how long to wait for the answer (default 10)\n",
          {"--timeout"}, 1, 1, find, {"--json"}}}};
    return group;
}

const CommandGroup &ExchangeRepoCommands()
{
    // The delete entry runs remove. Passwd takes no bare flags; get and upload accept --force as a
    // flag.
    static const CommandGroup group{
        "repo", "",
        {{"status", "HOST [--json]", "list the configurations the service on HOST has loaded",
          "Lists the configuration files of the repository and says whether its password\n"
          "is set: until it is, the service loads no configuration.\n"
          "Options:\n"
          "  --json             a JSON document (see docs/trkctl-json.md)\n"
          "  --timeout SECONDS  how long to wait for each answer (default 10)\n",
          {"--timeout"}, 1, 1, repoStatus, {"--json"}},
         {"passwd", "HOST --key NEW.pem [--password NEW | --password-file FILE] [--old-key OLD.pem --old-password OLD]",
          "change the repository password of the service on HOST",
          "Without --old-password the change starts from the factory-default password.\n"
          "NEW.pem becomes the key of the stored password: keep it, later commands need it.\n"
          "Without --password the new one comes from --password-file, TRKCTL_PASSWORD or a prompt.\n",
          {"--key", "--password", "--password-file", "--old-key", "--old-password", "--timeout"}, 1, 1, repoPasswd},
         {"get", "HOST PATH --key KEY.pem [--out FILE] [--force]", "fetch a configuration file from the service on HOST",
          "PATH is the file as the service lists it (see repo status), or its bare file\n"
          "name. FILE (default: the file name of PATH) is written 0600, since a\n"
          "configuration carries its passwords; an existing FILE is kept unless --force\n"
          "is given, and a link at FILE is replaced, never written through.\n",
          {"--key", "--out", "--timeout"}, 2, 2, get, {"--force"}},
         {"delete", "HOST PATH --key KEY.pem [--password-file FILE]",
          "delete a configuration of the service on HOST; the service restarts its set",
          "The repository password comes from --password-file FILE (its first line), the\n"
          "environment (TRKCTL_PASSWORD) or a prompt without echo; --password TEXT still\n"
          "works but other users can see it.\n",
          {"--key", "--password", "--password-file", "--timeout"}, 2, 2, remove},
         {"upload", "HOST SETTINGS.ini --key KEY.pem [--force]",
          "pack, encipher and install a configuration on the service on HOST",
          "The settings file must name its file in Common/File; the service restarts that configuration.\n"
          "The file is checked first as \"trkctl config check\" does, for the computer and\n"
          "the service directory of the service on HOST (start programs only when HOST\n"
          "is this computer); with errors it is not sent and the report is printed.\n"
          "Before sending, trkctl says which servers and programs the install stops and\n"
          "starts; every Monitor session of the service is dropped.\n\n"
          "Options:\n"
          "  --force            upload even when the check finds errors\n"
          "  --timeout SECONDS  how long to wait for each answer (default 10)\n",
          {"--key", "--timeout"}, 2, 2, upload, {"--force"}}}};
    return group;
}

}  // namespace trkctl
