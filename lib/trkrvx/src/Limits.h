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

// Sessions a server has not yet been told are trusted (RVSockSetTrusted,
// after login) may send only frames a login needs, must complete a frame
// within a time-out, and count against a per-address cap.
inline constexpr uint32_t kMaxUntrustedBodySize = 16u * 1024u;
inline constexpr int kUntrustedFrameTimeoutMs = 20000;
// Bytes held across every connection for frames still arriving.
inline constexpr size_t kMaxIncompleteBytesTotal = 256u * 1024u * 1024u;
// Default admission caps of a listening socket (RVSockSrvSetLimits changes them).
inline constexpr int kDefaultMaxSessions = 512;   // well below the usual 1024 descriptors
inline constexpr int kDefaultMaxUntrustedPerPeer = 32;
// Lines about untrusted connections: this many per second, then a count.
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
