#include "monitor/ServiceLogAccess.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <algorithm>

#include "core/LogDebug.h"
#include "monitor/MonitorReply.h"

namespace {

constexpr char kCommand[] = "TRKSVC_SERVICE_LOG";
constexpr int kVersion = 1;
constexpr int64_t kDefaultReply = 64 * 1024;

bool number(const QByteArray &text, int64_t *out)
{
    bool ok = false;
    const qlonglong v = text.trimmed().toLongLong(&ok);
    if (!ok)
        return false;
    *out = v;
    return true;
}

}  // namespace

bool ServiceLogDocument(const QByteArray &request, const std::string &path, QByteArray *document)
{
    int64_t from = -1, max = kDefaultReply;
    const QList<QByteArray> parts = request.split('|');
    if (parts.size() > 2 || (!request.isEmpty() && !number(parts[0], &from)) ||
        (parts.size() == 2 && (!number(parts[1], &max) || max < 1)) || from < -1)
        return false;
    max = std::min(max, kMaxServiceLogReply);

    QFile f(QString::fromStdString(path));
    QJsonObject doc{{"version", kVersion}, {"file", QStringLiteral("TrkService.log")}};
    if (!f.open(QIODevice::ReadOnly)) {
        doc.insert("size", 0);
        doc.insert("from", 0);
        doc.insert("reset", true);
        doc.insert("text", QString());
        *document = QJsonDocument(doc).toJson(QJsonDocument::Compact);
        return true;
    }
    const int64_t size = f.size();
    // A position past the end: the log was cut since; its tail again.
    const bool reset = from < 0 || from > size;
    int64_t start = reset ? std::max<int64_t>(0, size - max) : from;
    const int64_t length = std::min(max, size - start);
    QByteArray bytes;
    if (f.seek(start))
        bytes = f.read(length);
    // A tail starts at a whole line, and every reply ends at one: the next
    // read goes on from there, so a line is never shown in two pieces.
    if (reset && start > 0) {
        const int nl = bytes.indexOf('\n');
        const int drop = nl < 0 ? 0 : nl + 1;
        bytes.remove(0, drop);
        start += drop;
    }
    if (start + bytes.size() < size) {
        const int last = bytes.lastIndexOf('\n');
        if (last >= 0)
            bytes.truncate(last + 1);
    }
    doc.insert("size", double(size));
    doc.insert("from", double(start));
    doc.insert("next", double(start + bytes.size()));
    doc.insert("reset", reset);
    doc.insert("text", QString::fromUtf8(bytes));
    *document = QJsonDocument(doc).toJson(QJsonDocument::Compact);
    return true;
}

void DoServiceLog(RVXSession &ses, RVXSrvDat *dat)
{
    const QByteArray request = QByteArray::fromStdString(PacketDataText(dat));
    QByteArray document;
    if (request.size() > 64 || !ServiceLogDocument(request, CLogDebug::path(), &document)) {
        SendCommandResult(ses, dat, -2, "ERROR: TRKSVC_SERVICE_LOG: _Data is FROM or FROM|MAX", nullptr);
        return;
    }
    SendCommandResult(ses, dat, 0, kCommand, &document);
}
