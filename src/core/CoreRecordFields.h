#ifndef CORE_CORERECORDFIELDS_H
#define CORE_CORERECORDFIELDS_H

// Field positions of the core record types every peer registers.

// _RESULT: _Code, _Text, _Data.
enum CoreResultField : int { kResultCode = 0, kResultText = 1, kResultData = 2 };
// _PACKET: _Name, _Data.
enum CorePacketField : int { kPacketName = 0, kPacketData = 1 };

#endif
