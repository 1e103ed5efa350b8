// trkctl repo init | add

#include <QDir>
#include <QFileInfo>
#include <memory>

#include "Command.h"
#include "PasswordInput.h"
#include "ToolSupport.h"
#include "TrkRvx.h"
#include "core/FileModes.h"
#include "core/IniFile.h"
#include "core/LibraryMemory.h"
#include "core/Repository.h"

namespace trkctl {
namespace {

using RvxText = std::unique_ptr<char, RvxMemDeleter>;

QString indexOf(const QString &dir)
{
    return QDir(dir).filePath(QString::fromLatin1(repo::kIndexName));
}

// The stored password form: the password enciphered with the private key,
// and the key's public text (the modulus). Checked by deciphering it back
// as the service will.
bool storedPassword(const QString &keyFile, const QByteArray &password, QString *stored, QString *publicKey,
                    QString *error)
{
    QByteArray pem;
    if (!ReadWholeFile(keyFile, kMaxKeyFileSize, &pem, error))
        return false;
    char *modulus = nullptr, *exponent = nullptr;
    if (RSAKeyPublicText(pem.constData(), &modulus, &exponent) != 0 || !modulus) {
        RVMemFree(modulus);
        RVMemFree(exponent);
        *error = QStringLiteral("not an RSA private key in PEM form");
        return false;
    }
    RvxText mod(modulus), exp(exponent);
    int length = 0;
    RvxText cipher(RSAPrivEncrypt(pem.constData(), password.constData(), password.size(), &length));
    if (!cipher || length <= 0) {
        *error = QStringLiteral("the password could not be enciphered with this key (too long for it?)");
        return false;
    }
    int plainLength = 0;
    RvxText plain(RSADecrypt(cipher.get(), length, mod.get(), exp.get(), &plainLength));
    if (!plain || QByteArray(plain.get(), plainLength) != password) {
        *error = QStringLiteral("the enciphered password does not decipher back with the key's public text");
        return false;
    }
    *stored = QString::fromLatin1(cipher.get(), length);
    *publicKey = QString::fromLatin1(mod.get());
    return true;
}

int init(const Args &args)
{
    const QString dir = ArgText(args.positional[0]);
    const bool withKey = args.has("--key");
    const bool withPassword = args.has("--password") || args.has("--password-file");
    // Options given without their partner are a wrong command line.
    if (withKey != withPassword) {
        Fail(dir, QStringLiteral("--key and --password (or --password-file) go together"));
        return kExitUsage;
    }
    if (args.has("--password") && args.value("--password").empty())
        return Fail(dir, QStringLiteral("--password must not be empty"));
    QByteArray password = QByteArray(args.value("--password").c_str());
    QString passwordError;
    if (!args.has("--password") && withPassword && !ReadPassword(args, QString(), &password, &passwordError))
        return Fail(ArgText(args.value("--password-file")), passwordError);
    const QString index = indexOf(dir);
    if (QFileInfo::exists(index))
        return Fail(index, QStringLiteral("already exists; not overwritten"));
    if (!MakeServiceDir(dir))
        return Fail(dir, QStringLiteral("cannot create the directory"));

    QString stored, publicKey, error;
    if (withKey) {
        const QString keyFile = ArgText(args.value("--key"));
        // The service compares the deciphered texts as local 8-bit text.
        if (!storedPassword(keyFile, password, &stored, &publicKey, &error))
            return Fail(keyFile, error);
    }
    if (!WriteRepositoryIndex(index, {}, stored, publicKey))
        return Fail(index, QStringLiteral("cannot be written"));
    if (withKey)
        Say(QStringLiteral("%1: created with the password set (public key text %2...)").arg(index, publicKey.left(16)));
    else
        Say(QStringLiteral("%1: created with the factory-default password; the service loads no "
                           "configuration from it until the password is changed")
                .arg(index));
    return kExitOk;
}

int add(const Args &args)
{
    const QString dir = ArgText(args.positional[0]);
    const QString packedPath = QFileInfo(ArgText(args.positional[1])).absoluteFilePath();
    const QString index = indexOf(dir);
    if (!QFileInfo::exists(index))
        return Fail(index, QStringLiteral("no repository index here (trkctl repo init makes one)"));

    QByteArray packed, plain;
    QString error;
    if (!ReadWholeFile(packedPath, kMaxInputSize, &packed, &error))
        return Fail(packedPath, error);
    if (!packed.startsWith(repo::kPackedMark))
        return Fail(packedPath, QStringLiteral("not a packed configuration (no \"%1\" mark; trkctl config pack "
                                               "makes one)")
                                    .arg(repo::kPackedMark));
    if (!UnpackConfigureData(packed, &plain))
        return Fail(packedPath, QStringLiteral("damaged packed data"));

    QStringList paths;
    QString password, publicKey;
    {
        CReadINI ini(index);
        const QString common = QString::fromLatin1(repo::kCommonSection);
        const int numConf = ini.GetPrivateProfileInt_(common, repo::kNumConfKey, 0);
        const int highest = IniHighestIndex(ini.keys(common), QStringLiteral("Path_"));
        for (int i = 1; i <= numConf && i <= highest; ++i) {
            QString entry;
            ini.GetPrivateProfileString_(common, QString(repo::kPathKeyFormat).arg(i), QString(), entry);
            if (!entry.isEmpty())
                paths << entry;
        }
        ini.GetPrivateProfileString_(repo::kPasswordSection, repo::kPasswordKey, QString(), password);
        ini.GetPrivateProfileString_(repo::kPasswordSection, repo::kPublicKeyKey, QString(), publicKey);
    }
    if (paths.contains(packedPath, Qt::CaseInsensitive)) {
        Say(QStringLiteral("%1: already lists %2").arg(index, packedPath));
        return kExitOk;
    }
    paths << packedPath;
    if (!WriteRepositoryIndex(index, paths, password, publicKey))
        return Fail(index, QStringLiteral("cannot be written"));
    Say(QStringLiteral("%1: lists %2 as Path_%3").arg(index, packedPath).arg(paths.size()));
    if (password.isEmpty() || publicKey.isEmpty())
        Say(QStringLiteral("Note: the index carries the factory-default password; the service loads nothing "
                           "from it until the password is set."));
    return kExitOk;
}

}  // namespace

const CommandGroup &RepoCommands()
{
    static const CommandGroup group{
        "repo",
        "the configuration repository of a service directory (its index SrvCfg.ini)",
        {
            {"init", "DIR [--key KEY.pem --password TEXT | --password-file FILE]", "create a service directory with an empty index",
             "\nCreates DIR (with its parents) and DIR/SrvCfg.ini listing no configuration.\n"
             "With --key and --password the index carries the password in stored form:\n"
             "the password enciphered with the private key KEY.pem (as `openssl genrsa`\n"
             "or `trkctl key new` writes it) and the key's public text. Without them the\n"
             "index is in the factory-default state, from which the service loads nothing.\n"
             "An existing index is never overwritten.\n",
             {"--key", "--password", "--password-file"}, 1, 1, &init},
            {"add", "DIR PACKED", "list a packed configuration file in the index of DIR",
             "\nAppends the absolute path of PACKED to DIR/SrvCfg.ini, keeping the entries\n"
             "and the password already there. PACKED must be a packed configuration\n"
             "(trkctl config pack). The service passes DIR/<its Common File> to its servers,\n"
             "so PACKED is usually kept in DIR under that name.\n",
             {}, 2, 2, &add},
        }};
    return group;
}

}  // namespace trkctl
