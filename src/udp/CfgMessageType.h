#ifndef UDP_CFGMESSAGETYPE_H
#define UDP_CFGMESSAGETYPE_H

#include <cstdint>

// Third field of a MESSAGE_CONFIG reply.
enum ECfgMessageType : int32_t {
    CFG_MSG_NOTICE = 0,    // request received, or the reply follows
    CFG_MSG_SUCCESS = 1,   // the operation succeeded
    CFG_MSG_ERROR = 2,     // default password, missing repository, write failure, exception
    CFG_MSG_FAILED = 3,    // the operation failed
    CFG_MSG_REFUSED = 4,   // busy, wrong password, missing file, malformed request
};

#endif
