// The seven core record types every server and client of the complex knows,
// and the local type that carries a server's type list. The numbers are a
// wire contract.
#ifndef TRKRVX_CORETYPES_H
#define TRKRVX_CORETYPES_H

#include <cstdint>

namespace trkrvx {

inline constexpr const char *kCoreTypeDefs[] = {
    "_NONE|0",
    "_RESULT|3\r\n_Code|I4\r\n_Text|CB\r\n_Data|CB",
    "_LOGIN|3\r\n_Login|CB\r\n_Password|CB\r\n_AddType|L1",
    "_TYPE|2\r\n_Changes|CB\r\n_Data|CB",
    "_BLOCK_BEG|0",
    "_BLOCK_END|0",
    "_PACKET|2\r\n_Name|CB\r\n_Data|CB",
};
inline constexpr int32_t kCoreTypeCount = 7;

inline constexpr int32_t kTypeResult = 1;   // _Code, _Text, _Data
inline constexpr int32_t kTypeLogin = 2;    // _Login, _Password, _AddType
inline constexpr int32_t kTypeChange = 3;   // _Changes, _Data
inline constexpr int32_t kTypePacket = 6;   // _Name, _Data

// Field positions of the core types used by the login.
inline constexpr int kResultCode = 0, kResultText = 1, kResultData = 2;
inline constexpr int kLoginLogin = 0, kLoginPassword = 1, kLoginAddType = 2;
inline constexpr int kChangeChanges = 0, kChangeData = 1;

// One element of a server's type list (the `_Changes` block of `_TYPE`).
inline constexpr char kTypeListDef[] = "Type_List|3\r\nNumber|I4\r\nTypeDef|CB\r\nIsRequest|L1";
inline constexpr int kTypeListNumber = 0, kTypeListTypeDef = 1, kTypeListIsRequest = 2;

}  // namespace trkrvx

#endif
