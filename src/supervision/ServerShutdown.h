#ifndef SUPERVISION_SERVERSHUTDOWN_H
#define SUPERVISION_SERVERSHUTDOWN_H

// The servers' part of the service's shutdown: ends the start thread, stops
// every server through its stop event (killing it after 40 one-second
// checks), joins the servers' threads and frees and unlists the descriptors.
void StopAllServers();

#endif
