#ifndef RVXSERVER_RECORDTYPES_H
#define RVXSERVER_RECORDTYPES_H

// Record types of the Monitor protocol (numbers 0..60).

struct RvxTypeDef {
    int number;
    const char *text;     // definition text, e.g. "_PACKET|2\r\n_Name|CB\r\n_Data|CB"
    const char *logName;  // RVX_TYPE_* name, or null where the log prints digits
};

enum : int {
    RVX_CORE_TYPE_COUNT = 7,   // 0.._PACKET, registered by every server
    RVX_TRK_TYPE_COUNT = 54,   // service types 7..60
};

// Type numbers the service handles itself.
enum RvxTypeNo : int {
    RVX_TYPE_NONE_NO = 0,
    RVX_TYPE_RESULT_NO = 1,
    RVX_TYPE_LOGIN_NO = 2,
    RVX_TYPE_CHANGE_NO = 3,
    RVX_TYPE_BLOCK_BEG_NO = 4,
    RVX_TYPE_BLOCK_END_NO = 5,
    RVX_TYPE_PACKET_NO = 6,
    RVX_TYPE_SUB_EVENT_NO = 8,
    RVX_TYPE_SUB_PARAM_NO = 9,
    RVX_TYPE_EVENT_SUB_NO = 10,
    RVX_TYPE_EVENT_KWIT_NO = 12,
    RVX_TYPE_TAG_BYTE_NO = 16,
};

// The whole table, indexed by number (RVX_CORE_TYPE_COUNT + RVX_TRK_TYPE_COUNT rows).
const RvxTypeDef *RvxTypeTable();

// The RVX_TYPE_* name of a type number, or null when it has none.
const char *RvxTypeLogName(int number);

// Definition of the local record that lists types to a client.
inline constexpr const char kTypeListDef[] = "Type_List|3\r\nNumber|I4\r\nTypeDef|CB\r\nIsRequest|L1";

#endif
