#ifndef TRKCTL_WEB_WEBPAGE_H
#define TRKCTL_WEB_WEBPAGE_H

// The dashboard's page, script and style, compiled into trkctl.

#include <QByteArray>
#include <string>

namespace trkweb {

// The resource served at `path` ("/", "/app.js", ...). False for any other path.
bool PageResource(const std::string &path, QByteArray *body, std::string *contentType);

}  // namespace trkweb

#endif
