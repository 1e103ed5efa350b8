/*
 * Serves the dashboard's page, script, style and icon from Qt resources compiled into the program.
 * A fixed table maps each request path to its resource file and content type.
 */
#include "web/WebPage.h"

#include <QFile>

// Qt resources of a static library are registered by hand.
static void initPageResources()
{
    // Q_INIT_RESOURCE has to be used outside any namespace, so this wrapper sits at file scope.
    Q_INIT_RESOURCE(page);
}

namespace trkweb {
namespace {

struct Resource {
    const char *path;
    const char *file;
    const char *type;
};

const Resource kResources[] = {
    {"/", ":/web/index.html", "text/html; charset=utf-8"},
    {"/app.js", ":/web/app.js", "text/javascript; charset=utf-8"},
    {"/style.css", ":/web/style.css", "text/css; charset=utf-8"},
    {"/favicon.svg", ":/web/favicon.svg", "image/svg+xml"},
};

}  // namespace

bool PageResource(const std::string &path, QByteArray *body, std::string *contentType)
{
    // The static's initializer runs the registration once, on the first call.
    static const bool registered = (initPageResources(), true);
    (void)registered;
    for (const Resource &r : kResources) {
        if (path != r.path)
            continue;
        QFile f(QString::fromLatin1(r.file));
        // A listed resource that cannot be opened also gives false.
        if (!f.open(QIODevice::ReadOnly))
            return false;
        *body = f.readAll();
        *contentType = r.type;
        return true;
    }
    return false;
}

}  // namespace trkweb
