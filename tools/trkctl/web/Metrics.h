#ifndef TRKCTL_WEB_METRICS_H
#define TRKCTL_WEB_METRICS_H

// The dashboard's picture of the fleet in the Prometheus text format (version
// 0.0.4), served at /metrics: one scrape target per plant, which an engine
// that reads the format federates with others. See docs/prometheus.md for
// the names.

#include <string>
#include <vector>

#include "web/FleetWatcher.h"

namespace trkweb {

constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// `periodMs`: the watcher's last status period (0: not known yet).
std::string RenderMetrics(const std::vector<ComputerCard> &cards, qint64 periodMs);

// A label value as the format writes it: backslash, double quote and line
// feed escaped.
std::string EscapeLabel(const QString &value);

}  // namespace trkweb

#endif
