// A parsed record type definition: "name|N" then N lines "field|code",
// separated by CR LF, no trailing CR LF.
#ifndef TRKRVX_TYPEDEF_H
#define TRKRVX_TYPEDEF_H

#include "TrkRvx.h"

#include <cstdint>
#include <string>
#include <vector>

namespace trkrvx {

enum class FieldCode : uint8_t { I4, CB, CM, L1, F8, B1, CH32 };

struct FieldDef {
    std::string name;
    FieldCode code;
};

struct TypeDef {
    std::string text;   // the definition exactly as given
    std::string name;
    std::vector<FieldDef> fields;
};

// Parses a definition text; false (and `out` untouched) on any deviation.
bool parseTypeDef(const char *text, TypeDef &out);

// The rvr_T* kind of a field code.
int fieldKind(FieldCode code);

inline const TypeDef *typeDefOf(const RVRType *type) {
    return type ? static_cast<const TypeDef *>(type->Impl) : nullptr;
}

}  // namespace trkrvx

#endif
