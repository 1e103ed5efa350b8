#ifndef RVXSERVER_RVXFAULT_H
#define RVXSERVER_RVXFAULT_H

// Error codes thrown inside the server and session framework. They never
// leave it: the session's DataHandling (and every library callback) catches
// them and closes the connection.

#include <cstdint>

enum : uint32_t {
    RVX_FAULT_NOMEM = 0xE0000001,    // out of memory, failed send or pack
    RVX_FAULT_TYPE = 0xE0000002,     // record type not usable, or no reply expected where one is needed
    RVX_FAULT_LOGIN = 0xE0000004,    // login refused
    RVX_FAULT_ABORTED = 0xE0000005,  // session aborted
};

struct RVXFault {
    uint32_t code;
};

#endif
