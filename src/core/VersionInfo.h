#ifndef CORE_VERSIONINFO_H
#define CORE_VERSIONINFO_H

struct SSrvDescr;

// Fills srv->version from the server's executable (srv->PathProg): its size
// and modification time. This platform has no version resource reader, so
// every version text is "-.-.-.-". The caller holds srv->lock for writing or
// owns the record alone.
void GetSrvVersionInfo(SSrvDescr *srv);

#endif
