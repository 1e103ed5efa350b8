// Every limit and fixed value of the messaging library, in one place.
#ifndef TRKRVX_LIMITS_H
#define TRKRVX_LIMITS_H

#include <cstddef>
#include <cstdint>

namespace trkrvx {

// Largest record body on the wire and in memory. Checked before anything is
// allocated, so a peer cannot make us reserve more than this per frame.
inline constexpr uint32_t kMaxBodySize = 64u * 1024u * 1024u;

// A frame body is received into a buffer that starts this small and grows as
// bytes actually arrive, so an announced but never sent body costs little.
inline constexpr uint32_t kInitialBodyAlloc = 64u * 1024u;

// Bytes queued for sending on one connection before further sends are refused.
inline constexpr size_t kMaxQueuedSendBytes = 256u * 1024u * 1024u;
// Sessions of a listening socket: bytes queued for all of them together and
// for those of one address (RVSockSrvSetBounds changes them). A send past
// either is refused and its session closed, except while the session's own
// queue stays this small, so a peer that reads gets its small replies.
inline constexpr size_t kDefaultMaxQueuedTotal = 192u * 1024u * 1024u;
inline constexpr size_t kDefaultMaxQueuedPerPeer = 64u * 1024u * 1024u + 64u * 1024u;
inline constexpr size_t kQueueAlwaysBytes = 256u * 1024u;
// A session whose queue holds more than this is not read from until the
// queue is down to the second: a peer that does not read its replies
// cannot ask for more of them.
inline constexpr size_t kReadPauseQueuedBytes = 4u * 1024u * 1024u;
inline constexpr size_t kReadResumeQueuedBytes = 1024u * 1024u;
// A session not read from for its full queue is closed when the queue has
// not drained within this.
inline constexpr int kQueueDrainTimeoutMs = 60000;

// Sessions a server has not yet been told are trusted (RVSockSetTrusted,
// after login) may send only frames a login needs, must complete a frame
// within a time-out, and count against a per-address cap.
inline constexpr uint32_t kMaxUntrustedBodySize = 16u * 1024u;
inline constexpr int kUntrustedFrameTimeoutMs = 20000;
// A session that has sent nothing yet is closed after this, and counts
// against its address's cap only once it sends.
inline constexpr int kDefaultIdleTimeoutMs = 5000;
// A trusted session must complete each frame within this (from its header):
// 64 MiB at about 9 Mbit/s.
inline constexpr int kDefaultTrustedFrameTimeoutMs = 60000;
// Bytes held across every connection for frames still arriving. The first
// kInitialBodyAlloc bytes of a frame are always granted (the session cap
// bounds them); growth past them comes out of this budget.
inline constexpr size_t kMaxIncompleteBytesTotal = 256u * 1024u * 1024u;
// Of that budget, the sessions of one address may hold this much: one
// largest frame and a little.
inline constexpr size_t kMaxIncompletePerPeer = 80u * 1024u * 1024u;
// A session whose frame cannot grow because others hold the budget waits
// (its frame time-out still runs) and tries again after this.
inline constexpr int kBudgetRetryMs = 50;
// Default admission caps of a listening socket (RVSockSrvSetLimits changes them).
inline constexpr int kDefaultMaxSessions = 512;   // well below the usual 1024 descriptors
inline constexpr int kDefaultMaxUntrustedPerPeer = 32;
// Lines about untrusted connections, and about sessions whose send queue is
// full: this many per second each, then a count.
inline constexpr int kUntrustedLogLinesPerSecond = 5;

// Type definition texts.
inline constexpr size_t kMaxTypeTextSize = 64u * 1024u;
inline constexpr int kMaxTypeFields = 1024;
inline constexpr uint32_t kCh32Size = 32;

// Library threads.
inline constexpr int kMinThreads = 1;
inline constexpr int kMaxThreads = 16;

// Bounded waits.
inline constexpr int kDefaultOpenTimeoutMs = 10000;   // RVXCliOpen, connect and login
inline constexpr int kShutdownWaitMs = 5000;          // RVSockFree: close events, then threads
inline constexpr int kHandlerDrainMs = 2000;          // RVXCliFree: a handler still running
inline constexpr int kCloseFlushMs = 2000;            // a local close: queued frames still written
inline constexpr int kAcceptRetryMs = 100;            // after a failed accept (descriptors exhausted)

// Login (client side of the two-step login).
inline constexpr size_t kLoginFieldSize = 128;
inline constexpr size_t kPasswordBlockSize = 256;
inline constexpr char kLoginCipherKey[] = "583C2KRT96";
inline constexpr int kLoginCipherKeyLength = 10;
inline constexpr int kLoginRsaBits = 512;
inline constexpr size_t kLoginKeyTextSize = kLoginRsaBits / 4;   // modulus in hexadecimal

// Log source name given to the log callback.
inline constexpr char kLogSource[] = "TrkRvx";

}  // namespace trkrvx

#endif
