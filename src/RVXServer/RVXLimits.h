#ifndef RVXSERVER_RVXLIMITS_H
#define RVXSERVER_RVXLIMITS_H

// Limits and bounded waits of the server and session framework, in one place.

#include <cstddef>
#include <cstdint>

namespace rvx {

// Records held back inside an open _BLOCK_BEG ... _BLOCK_END batch. Past
// either cap the peer is misbehaving and its connection is closed.
inline constexpr size_t kMaxBlockRecords = 4096;
inline constexpr size_t kMaxBlockBytes = 32u * 1024u * 1024u;
// The same caps for a session that has not logged in: nothing it sends can
// be handled yet, so it may not make us hold much.
inline constexpr size_t kMaxBlockRecordsAnonymous = 16;
inline constexpr size_t kMaxBlockBytesAnonymous = 64u * 1024u;

// Buffers of the library's peer host name and address look-ups.
inline constexpr int kPeerBufferSize = 128;

// Records an idle session may keep in its pending outgoing list.
inline constexpr size_t kMaxPendingRecords = 4096;

// Type table: initial capacity and growth step.
inline constexpr int kTypeTableStep = 128;

// SendErrorF formats into a buffer of this size (the last byte stays NUL).
inline constexpr size_t kFormatBufferSize = 2048;

// The subscription thread is woken early when the queue grows past this.
inline constexpr size_t kWakeQueueCount = 10;

// Close: wait for the listening socket's close event, for library callbacks
// still running in this server, and for sends still in flight.
inline constexpr int kListenerCloseWaitMs = 3000;
inline constexpr int kCallbackDrainWaitMs = 10000;
inline constexpr int kSendDrainWaitMs = 5000;
// Event 1 may arrive between the listening socket's creation and its
// registration by Open; it waits at most this long for Open to finish.
inline constexpr int kOpenRaceWaitMs = 2000;

// Parameter subscriptions: the largest block (unpacked) one session may
// subscribe with, and the identifiers held for all sessions together.
inline constexpr uint32_t kMaxParamSubscriptionBytes = 1024u * 1024u;
inline constexpr size_t kMaxParamSubscriptionTotal = 4u * 1024u * 1024u;

// Concurrently running command threads of one session.
inline constexpr int kMaxCommandThreadsPerSession = 8;

}  // namespace rvx

#endif
