#include "core/ConfigModel.h"

#include <QByteArray>
#include <cstring>

QList<SConfigDescr *> g_ConfigList;
QList<SGroupDescr *> g_GroupList;
QList<SNodeDescr *> g_ServiceList;
QList<SSrvDescr *> g_SrvList;
QList<SProgDescr *> g_ProgList;
std::recursive_mutex g_ModelMutex;

namespace {

template <typename Descr>
Descr *findByGuid(const QList<Descr *> &list, const QString &guid)
{
    if (guid.isEmpty())
        return nullptr;
    std::lock_guard<std::recursive_mutex> guard(g_ModelMutex);
    for (Descr *d : list) {
        if (d->GUID.compare(guid, Qt::CaseInsensitive) == 0)
            return d;
    }
    return nullptr;
}

}  // namespace

SNodeDescr *FindServiceByGUID(const QString &guid)
{
    return findByGuid(g_ServiceList, guid);
}

SGroupDescr *FindGroupByGUID(const QString &guid)
{
    return findByGuid(g_GroupList, guid);
}

std::vector<std::string> split(const std::string &text, const std::string &delimiter)
{
    std::vector<std::string> pieces;
    if (delimiter.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    size_t start = 0;
    for (size_t at = text.find(delimiter); at != std::string::npos; at = text.find(delimiter, start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + delimiter.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

bool CopyToField(char *field, size_t size, const QByteArray &text)
{
    const size_t length = static_cast<size_t>(text.size());
    if (size == 0 || length >= size)
        return false;
    std::memcpy(field, text.constData(), length);
    field[length] = '\0';
    return true;
}
