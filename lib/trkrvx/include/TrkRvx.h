/*
 * TrkRvx: the messaging library of the complex.
 *
 * A plain C interface: sockets with an event callback, typed records, client
 * sessions with the two-step login, LZOP compression, RC4 and RSA ciphers,
 * time and peer look-ups. Every buffer the library hands out is freed with
 * RVMemFree. No function throws; failures are negative result codes or null.
 *
 * The wire format, key texts and limits are described in docs/messaging.md.
 */
#ifndef TRKRVX_H
#define TRKRVX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ---------------------------------------------------- */
#define RVX_OK              0
#define RVX_ERR_NOMEM      (-1) /* out of memory */
#define RVX_ERR_INACTIVE   (-2) /* socket layer not initialised */
#define RVX_ERR_NOCONN     (-3) /* server or connection not created */
#define RVX_ERR_BADHANDLE  (-4) /* bad handle, or wrong kind of handle */
#define RVX_ERR_DGRAMOPT   (-5) /* bad datagram options */
#define RVX_ERR_BADDATA    (-6) /* bad data on the channel; connection closes */
#define RVX_ERR_NOTSENT    (-7) /* data not sent */
#define RVX_ERR_STOPPING   (-8) /* refused: the layer is stopping */
#define RVX_ERR_TIMEOUT    (-9) /* a bounded wait ran out */
#define RVX_ERR_PARAM     (-10) /* bad argument */
#define RVX_ERR_LOGIN     (-11) /* login refused by the peer */
#define RVX_ERR_NULLFIELD (-12) /* the field is null */

/* ---- Start-up, shutdown, logging ------------------------------------- */

/* Log callback: level 1 critical, 2 error, 3 warning, 4 info, 5 debug. */
typedef void (*RVLogMessageProc)(int level, const char *source, const char *text);

/* Routes the library's log lines to `proc` (null: silence). `reserved` is unused. */
void LogMessageSet(RVLogMessageProc proc, void *reserved);

/* Starts the socket layer with `threads` library threads (clamped to 1..16;
 * a larger request such as 150 gets the maximum). 0 on success. */
int RVSockInit(int threads);

/* RVX_ERR_INACTIVE (-2) when not initialised, RVX_ERR_STOPPING (-8) while
 * stopping, otherwise the number of library threads (> 0). */
int RVSockIsActive(void);

/* Closes every socket and client session, joins the library threads.
 * May be called any number of times; later calls return 0 and do nothing. */
int RVSockFree(void);

/* Prepares the record layer. 0 on success. */
int RVXInit(void);

/* Frees any buffer the library handed out. Null is accepted. */
void RVMemFree(void *p);

/* ---- Record types ----------------------------------------------------- */

/* Field kinds as the library reports them (used by the service log). */
enum {
    rvr_TNone = 0, rvr_TBool = 1, rvr_TByte = 2, rvr_TInt8 = 3, rvr_TInt16 = 4,
    rvr_TInt32 = 5, rvr_TInt64 = 6, rvr_TFloat = 7, rvr_TDouble = 8,
    rvr_TChar = 9, rvr_TMemo = 10, rvr_TBlob = 11
};
/* Definition codes map to kinds: I4 Int32, CB Blob, CM Memo, L1 Bool,
 * F8 Double, B1 Byte, CH32 Char (32 bytes). */

/* A record type. The caller owns the struct; the library owns `Impl`. */
typedef struct RVRType {
    int32_t  Number;     /* type number given to RVRTypSet */
    uint8_t  IsFree;     /* withdrawn: kept for its number only */
    uint8_t  IsRequest;  /* records of this type are requests only */
    void    *Impl;       /* parsed definition (library) */
} RVRType;

void  RVRTypInit(RVRType *type);                                 /* zeroes it */
int   RVRTypSet(RVRType *type, int32_t number, const char *text); /* 0 ok, non-zero bad text */
char *RVRTypGet(const RVRType *type);       /* definition text; RVMemFree; null if unset */
void  RVRTypFree(RVRType *type);            /* releases Impl; the struct may be reused */
int   RVRTypFieldCount(const RVRType *type); /* -1 if unset */
const char *RVRTypName(const RVRType *type); /* the type name; null if unset */

/* ---- Records ---------------------------------------------------------- */

/* Record header carried on the wire before each record body. */
typedef struct RVRHeader {
    int32_t  Type;      /* record type number */
    uint32_t Flags;     /* reserved, 0 */
    uint64_t ReqId[2];  /* request identification; ReqId[1] == 0: no reply expected */
} RVRHeader;

typedef struct RVRRec {
    RVRHeader      Hdr;   /* copied into replies by the caller */
    const RVRType *Type;  /* the type it was made of; must outlive the record */
    void          *Impl;  /* field values and packed form (library) */
} RVRRec;

RVRRec *RVRRecNew(const RVRType *type);  /* all fields null; Hdr.Type = type number */
/* Unpacks a record body (as received) into `rec`, replacing its values.
 * 0 ok; RVX_ERR_BADDATA when the body does not match the type. */
int     RVRRecInit(RVRRec *rec, const void *body, uint32_t length);
/* Packs the record into its own send buffer; `withHeader` and `reserved` are
 * accepted for compatibility (the service passes 1, 1). 0 ok. */
int     RVRRecPack(RVRRec *rec, int withHeader, int reserved);
/* The packed body made by the last RVRRecPack (null before one). */
const void *RVRRecPacked(const RVRRec *rec, uint32_t *length);
void    RVRRecFree(RVRRec *rec);

/* Fields are addressed by position, from 0. Setters return 0 or a negative
 * code (bad position, or a kind that does not take the value). */
int RVRSetAsInt32(int field, RVRRec *rec, int32_t value);
int RVRSetAsBool(int field, RVRRec *rec, int value);
int RVRSetAsDouble(int field, RVRRec *rec, double value);
int RVRSetAsByte(int field, RVRRec *rec, uint8_t value);
/* Text and byte-block fields (CB, CM, CH32); CH32 keeps at most 32 bytes. */
int RVRSetAsText(int field, RVRRec *rec, uint32_t length, const void *bytes);
int RVRSetNull(int field, RVRRec *rec);

int RVRIsNull(int field, const RVRRec *rec);   /* 1 null, 0 set, < 0 bad position */
/* Getters return 0 and store the value, or a negative code (null field,
 * bad position, wrong kind); `out` is untouched on failure. */
int RVRGetAsBool(int field, const RVRRec *rec, int *out);
int RVRGetAsInt32(int field, const RVRRec *rec, int32_t *out);
int RVRGetAsDouble(int field, const RVRRec *rec, double *out);
/* Text of a CB, CM or CH32 field, always NUL-terminated inside the library's
 * buffer; null for a null field or another kind. Valid until the record changes. */
const char *RVRGetTextPtr(int field, const RVRRec *rec);
/* Bytes and length of a CB, CM or CH32 field (no terminator counted). */
int RVRGetTextRef(int field, const RVRRec *rec, const void **bytes, uint32_t *length);

/* One field value for display (the service log prints it by kind). */
typedef struct RVRFieldVal {
    int32_t Kind;          /* rvr_T* */
    int32_t IsNull;
    union { int32_t i32; int64_t i64; double d; uint8_t b; } V;
    const char *Text;      /* Char, Memo, Blob: bytes (NUL-terminated) */
    uint32_t    TextLen;
} RVRFieldVal;
int RVRGetField(int field, const RVRRec *rec, RVRFieldVal *out);

/* ---- Record arrays (a packed list of records of one type) ------------- */
typedef struct RVRArr RVRArr;
RVRArr *RVACreate(const RVRType *type);
int     RVARecAddPack(RVRArr *arr, RVRRec *rec);   /* appends a packed copy; 0 ok */
/* Packs the array into one block; RVMemFree. 0 ok. */
int     RVXArrayPack(RVRArr *arr, void **block, uint32_t *length);
/* Reads a block made by RVXArrayPack; 0 ok, RVX_ERR_BADDATA. */
int     RVAUnpack(const RVRType *type, const void *block, uint32_t length, RVRArr **arr);
int     RVACount(const RVRArr *arr);
/* A new record holding element `index` (RVRRecFree). Null when out of range. */
RVRRec *RVAGetRec(const RVRArr *arr, int index);
void    RVADestroy(RVRArr *arr);

/* ---- Server sockets --------------------------------------------------- */

/* Data of event 0: the header of the received record and its body. The body
 * buffer belongs to the library unless the receiver takes it over by setting
 * Data to null (then the receiver frees it with RVMemFree). */
typedef struct RVSockEvData {
    RVRHeader Hdr;
    void     *Data;
    uint32_t  DataLen;
} RVSockEvData;

/* Events: 0 a record arrived, 1 a new connection (sock is the new session),
 * 2 closed, 3 closed abnormally (for a session and for the listening socket).
 * Events of one socket never overlap and come in order: 1, then 0..., then 2 or 3.
 * `data` is non-null only for event 0. */
typedef void (*RVSockEventProc)(int event, uint32_t sock, RVSockEvData *data);

/* Opens a listening socket. `address`: bind address text, null for any.
 * Port 0 picks a free port (RVSockGetPort tells it). 0 or a negative code. */
int RVSockSrvOpen(int port, RVSockEventProc proc, uint32_t *handle, const char *address);

/* Admission caps of a listening socket: at most `maxSessions` open sessions,
 * at most `maxUntrustedPerPeer` of them from one address before they are
 * trusted (the excess is closed at accept, with a log line), and the time an
 * untrusted session has to complete each frame. 0 or a code. */
int RVSockSrvSetLimits(uint32_t listener, int maxSessions, int maxUntrustedPerPeer, int frameTimeoutMs);
/* Further bounds of a listening socket (0 keeps a value): a session that has
 * sent nothing is closed after `idleTimeoutMs`, and counts against its
 * address's cap only once it sends; a trusted session must complete each
 * frame within `trustedFrameTimeoutMs` of its header; the bytes queued for
 * sending to all sessions together, and to those of one address, stay within
 * `maxQueuedTotal` and `maxQueuedPerPeer` (a send past them is refused and
 * its session closed, unless the session's own queue is small). A session
 * whose queue holds more than a few MiB is not read from until it drains.
 * 0 or a code. */
int RVSockSrvSetBounds(uint32_t listener, int idleTimeoutMs, int trustedFrameTimeoutMs, size_t maxQueuedTotal,
                       size_t maxQueuedPerPeer);
/* A session accepted by a listening socket starts untrusted: frames larger
 * than a login needs are refused at their header, a frame must complete
 * within a time-out, and it counts against its address's cap. The server
 * calls this once the peer has logged in. 0 or a negative code. */
int RVSockSetTrusted(uint32_t sock);

int   RVSockGetPort(uint32_t sock);  /* local port of a listening socket, peer port of a session; < 0 on error */
/* The listening socket that accepted session `sock`; 0 for a listening socket,
 * a client session or a bad handle. Lets one event callback serve several servers. */
uint32_t RVSockGetServer(uint32_t sock);

#define RVSOCK_STATE_LISTEN   0x01
#define RVSOCK_STATE_SESSION  0x02
#define RVSOCK_STATE_CLOSING  0x10  /* close started (by us or the peer) */
#define RVSOCK_STATE_PEERCLOSE 0x20 /* the peer closed it */
int   RVSockGetState(uint32_t sock);  /* flags above, or a negative code */

void *RVSockGetDat(uint32_t sock);
int   RVSockSetDat(uint32_t sock, void *data);

/* Called once per RVSockSendEx that returned 0, on a library thread, after
 * the record was written (result 0) or could not be (negative). */
typedef void (*RVSockSendDoneProc)(uint32_t sock, RVRRec *rec, int result, void *user);

/* Sends a packed record (RVRRecPack first). The record must stay alive until
 * the done callback; the library never frees it. 0 or a negative code. */
int RVSockSendEx(uint32_t sock, RVRRec *rec, RVSockSendDoneProc done, void *user);
/* Sends a header and body given as bytes (copied). 0 or a negative code. */
int RVSockSendNode(uint32_t sock, const RVRHeader *hdr, const void *body, uint32_t length);
/* Starts closing; events 2 follow. Safe from an event callback. */
int RVSockClose(uint32_t sock);

/* ---- Client sessions --------------------------------------------------- */
typedef struct RVXCli RVXCli;

/* Close handler: `code` identifies the session, `abnormal` non-zero when the
 * connection broke. Message handler: a message was queued. Both run on a
 * library thread and must not free the session. */
typedef void (*RVXCliCloseProc)(RVXCli *cli, uint32_t code, int abnormal);
typedef void (*RVXCliMessageProc)(RVXCli *cli);

int   RVXCliCreate(RVXCli **cli);     /* 0 ok */
void  RVXCliSetHandlers(RVXCli *cli, RVXCliCloseProc onClose, RVXCliMessageProc onMessage);
void  RVXCliSetDat(RVXCli *cli, void *data);
void *RVXCliGetDat(RVXCli *cli);

#define RVXCLI_ADDTYPE 0x01   /* flags: ask the server for its type list */
/* Connects and logs in (two steps). `timeoutMs` 0 means the default (10 s).
 * 0 when connected and logged in; RVX_ERR_LOGIN, RVX_ERR_TIMEOUT, ... */
int   RVXCliOpen(RVXCli *cli, const char *host, int port, const char *login,
                 const char *password, int flags, int timeoutMs);
/* The local address the next RVXCliOpen connects from (numeric text; null
 * or empty: the system's choice). For tools and tests that must speak from
 * a given address of this computer. 0 ok; RVX_ERR_PARAM for a bad address. */
int   RVXCliSetSource(RVXCli *cli, const char *address);
/* The private key (PEM, exponent 10001, small enough for the login block:
 * 512 bits as the library's own) that the next logins of this session use
 * instead of a fresh key each: a program that logs in to many servers makes
 * one key (RSAKeyGenerate(512)) and gives it to all its sessions. The text is
 * copied; null goes back to a fresh key per login. 0 ok, RVX_ERR_PARAM for a
 * text that is not such a key. */
int   RVXCliSetLoginKey(RVXCli *cli, const char *pem);
int   RVXCliIsOpen(RVXCli *cli);        /* 1 while connected and logged in */
int   RVXCliClosedByPeer(RVXCli *cli);  /* 1 when the peer closed the last connection */

/* A new record of the named type (a core type, or one from the server's
 * type list). 0 ok; RVX_ERR_PARAM for an unknown name. */
int   RVXCliRequest(RVXCli *cli, const char *typeName, RVRRec **rec, int flags);
/* Sends the record with no reply expected and frees it. 0 ok. */
int   RVXCliPost(RVXCli *cli, RVRRec *rec);
/* Sends the record as a request and waits up to `timeoutMs` (-1: without
 * limit) for the reply carrying its request identification. The request is
 * freed; the reply is freed with RVXCliPrmFree. 0 ok. */
int   RVXCliCall(RVXCli *cli, RVRRec *rec, RVRRec **reply, int timeoutMs);
/* Takes the next received message that is not a reply to RVXCliCall.
 * `timeoutMs` -1 waits without limit (until a message or the session closes).
 * 0 ok, RVX_ERR_TIMEOUT, RVX_ERR_NOCONN when closed and nothing is queued. */
int   RVXCliGetMessage(RVXCli *cli, RVRRec **msg, int timeoutMs);
void  RVXCliPrmFree(RVRRec *msg);
/* The session's copy of a type by number, or null (valid while the session lives). */
const RVRType *RVXCliGetType(RVXCli *cli, int32_t number);
int   RVXCliClose(RVXCli *cli, int flags);  /* closes the connection; the object stays */
void  RVXCliFree(RVXCli *cli);             /* closes if needed and frees */

/* ---- Compression ------------------------------------------------------- */
/* A packed block: "#LZ2" followed by an lzop file (as `lzop -c` writes it). */
#define RVX_LZ_MARK "#LZ2"
#define RVX_LZ_MAX_UNPACKED (64u * 1024u * 1024u)

/* With dst null: stores the unpacked size in *size. Otherwise unpacks into
 * dst, whose capacity is *size, and stores the unpacked size. Checksums are
 * verified. 0 ok, negative on a damaged block or a size over the cap. */
int LZOPDecompress_(const void *src, void *dst, uint32_t *size, uint32_t length);
/* Packs `length` bytes into a new block, mark included (RVMemFree). 0 ok. */
int LZOPCompress_(const void *src, uint32_t length, void **block, uint32_t *blockLength);
int RVXDataIsCompress(const void *data, uint32_t length);   /* 1 when it carries the mark */
/* Unpacks a block into a new buffer (RVMemFree). 0 ok. */
int RVXDataDeCompress(const void *data, uint32_t length, void **out, uint32_t *outLength);

/* ---- Ciphers ------------------------------------------------------------ */
typedef struct RC4_KEY {
    uint8_t S[256];
    uint8_t i, j;
} RC4_KEY;
void RC4CodePrepare_Key(const void *key, int length, RC4_KEY *state);
void RC4Code(void *data, uint32_t length, RC4_KEY *state);   /* in place; the state advances */

/* Key texts: a public key text is the modulus in hexadecimal; the second key
 * text is the public exponent in hexadecimal (null or empty: 10001). An
 * enciphered text is the hexadecimal of one RSA block. */

/* Applies the public key to a block enciphered with the private key (PKCS #1
 * v1.5 type 1). The plain bytes plus a NUL, RVMemFree; null and *plainLength
 * 0 when anything is wrong. */
char *RSADecrypt(const char *data, int length, const char *keyPart, const char *key, int *plainLength);
/* Enciphers to a public key (PKCS #1 v1.5 type 2), as hexadecimal text plus NUL. */
char *RSAEncrypt(const void *data, int length, const char *keyPart, const char *key, int *outLength);

/* Private-key side, for the tools and tests. `pem` is a private key as
 * `openssl genrsa` writes it. */
char *RSAKeyGenerate(int bits);   /* a new private key in PEM (RVMemFree) */
/* Public key text (modulus hex) and exponent text of a private key; RVMemFree both. 0 ok. */
int   RSAKeyPublicText(const char *pem, char **modulusHex, char **exponentHex);
/* Enciphers with the private key (PKCS #1 v1.5 type 1), as hexadecimal text. */
char *RSAPrivEncrypt(const char *pem, const void *data, int length, int *outLength);
/* Deciphers a hexadecimal block enciphered to the public key (type 2). */
char *RSAPrivDecrypt(const char *pem, const char *data, int length, int *plainLength);

/* ---- Time and peers ----------------------------------------------------- */
int64_t CTimeTick64(void);        /* milliseconds, monotonic */
int     CTimeUTC(double *seconds); /* seconds since the epoch (UTC), ms as the fraction; 0 ok */
int     GetPeerHostAddr(uint32_t sock, char *buffer, int size); /* 0 ok; NUL-terminated */
/* The peer's host name. On a library thread (inside an event callback) no
 * name look-up is made, so that a silent name server cannot stall the
 * sockets: the numeric address is given instead. 0 ok; NUL-terminated. */
int     GetPeerHostName(uint32_t sock, char *buffer, int size);

#ifdef __cplusplus
}
#endif

#endif /* TRKRVX_H */
