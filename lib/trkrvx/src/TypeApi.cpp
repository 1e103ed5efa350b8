// C API of record types.
#include "TypeDef.h"

#include <cstdlib>
#include <cstring>
#include <new>

using trkrvx::TypeDef;

extern "C" {

void RVRTypInit(RVRType *type) {
    if (type)
        std::memset(type, 0, sizeof *type);
}

int RVRTypSet(RVRType *type, int32_t number, const char *text) {
    if (!type)
        return RVX_ERR_PARAM;
    try {
        TypeDef parsed;
        if (!trkrvx::parseTypeDef(text, parsed))
            return RVX_ERR_PARAM;
        auto *def = new TypeDef(std::move(parsed));
        delete static_cast<TypeDef *>(type->Impl);
        type->Impl = def;
        type->Number = number;
        return RVX_OK;
    } catch (...) {
        return RVX_ERR_NOMEM;
    }
}

char *RVRTypGet(const RVRType *type) {
    const TypeDef *def = trkrvx::typeDefOf(type);
    if (!def)
        return nullptr;
    char *copy = static_cast<char *>(std::malloc(def->text.size() + 1));
    if (copy)
        std::memcpy(copy, def->text.c_str(), def->text.size() + 1);
    return copy;
}

void RVRTypFree(RVRType *type) {
    if (!type)
        return;
    delete static_cast<TypeDef *>(type->Impl);
    type->Impl = nullptr;
}

int RVRTypFieldCount(const RVRType *type) {
    const TypeDef *def = trkrvx::typeDefOf(type);
    return def ? int(def->fields.size()) : -1;
}

const char *RVRTypName(const RVRType *type) {
    const TypeDef *def = trkrvx::typeDefOf(type);
    return def ? def->name.c_str() : nullptr;
}

}  // extern "C"
