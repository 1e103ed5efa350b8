// trkctl key new

#include <QFile>
#include <QFileInfo>

#include "Command.h"
#include "ToolSupport.h"
#include "TrkRvx.h"

namespace trkctl {
namespace {

constexpr int kDefaultBits = 2048;
constexpr int kMinBits = 1024;
constexpr int kMaxBits = 4096;

int newKey(const Args &args)
{
    const QString path = ArgText(args.positional[0]);
    int bits = kDefaultBits;
    if (args.has("--bits")) {
        bool ok = false;
        bits = ArgText(args.value("--bits")).toInt(&ok);
        if (!ok || bits < kMinBits || bits > kMaxBits || bits % 8 != 0)
            return Fail(path, QStringLiteral("--bits must be a multiple of 8 from %1 to %2").arg(kMinBits).arg(kMaxBits));
    }
    if (QFileInfo::exists(path))
        return Fail(path, QStringLiteral("already exists; not overwritten"));

    char *pem = RSAKeyGenerate(bits);
    if (!pem)
        return Fail(path, QStringLiteral("no key could be generated"));
    const QByteArray text(pem);
    RVMemFree(pem);

    // A private key is readable by its owner only, from its first byte on.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return Fail(path, QStringLiteral("cannot be created: %1").arg(file.errorString()));
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || file.write(text) != text.size() ||
        !file.flush()) {
        const QString why = file.errorString();
        file.close();
        QFile::remove(path);
        return Fail(path, QStringLiteral("cannot be written: %1").arg(why));
    }
    file.close();
    Say(QStringLiteral("%1: new %2-bit RSA private key").arg(path).arg(bits));
    return kExitOk;
}

}  // namespace

const CommandGroup &KeyCommands()
{
    static const CommandGroup group{
        "key",
        "RSA keys for the repository password",
        {
            {"new", "FILE [--bits N]", "write a new RSA private key (PEM, as `openssl genrsa` writes it)",
             "\nFILE is created readable by its owner only and is never overwritten.\n\n"
             "Options:\n"
             "  --bits N   key size, a multiple of 8 from 1024 to 4096 (default 2048)\n",
             {"--bits"}, 1, 1, &newKey},
        }};
    return group;
}

}  // namespace trkctl
