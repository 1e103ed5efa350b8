#include "RVXServer/RVXTypeTable.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "RVXServer/RVXFault.h"
#include "RVXServer/RVXLimits.h"
#include "RVXServer/RecordTypes.h"
#include "core/LibraryMemory.h"
#include "core/LogDebug.h"

namespace {

struct TypeDeleter {
    void operator()(RVRType *t) const
    {
        RVRTypFree(t);
        delete t;
    }
};
using TypePtr = std::unique_ptr<RVRType, TypeDeleter>;

struct ArrDeleter {
    void operator()(RVRArr *a) const { RVADestroy(a); }
};
struct RecDeleter {
    void operator()(RVRRec *r) const { RVRRecFree(r); }
};

// Field positions of the Type_List record.
enum { kListNumber = 0, kListTypeDef = 1, kListIsRequest = 2 };

// A type object set from `definition` under `number`, or null.
TypePtr MakeType(int number, const char *definition)
{
    TypePtr type(new (std::nothrow) RVRType);
    if (!type)
        return nullptr;
    RVRTypInit(type.get());
    if (RVRTypSet(type.get(), number, definition) != 0)
        return nullptr;
    return type;
}

// The definition with its header's field count set to the number of field
// lines that follow, or "" when it already agrees (or has no header).
std::string WithCountedFields(const char *definition)
{
    const std::string text(definition);
    const size_t bar = text.find('|');
    const size_t headerEnd = text.find("\r\n");
    if (bar == std::string::npos || bar > headerEnd)
        return std::string();
    size_t fields = 0;
    for (size_t pos = headerEnd; pos != std::string::npos; pos = text.find("\r\n", pos + 2))
        ++fields;
    const std::string counted = text.substr(0, bar + 1) + std::to_string(fields) +
                                (headerEnd == std::string::npos ? std::string() : text.substr(headerEnd));
    return counted == text ? std::string() : counted;
}

}  // namespace

RVXTypeTable::~RVXTypeTable()
{
    Free();
}

void RVXTypeTable::FreeLocked()
{
    for (int i = 0; i < m_TypeNum; ++i)
        if (m_pTypeArr[i])
            TypeDeleter()(m_pTypeArr[i]);
    std::free(m_pTypeArr);
    m_pTypeArr = nullptr;
    m_TypeNum = 0;
    m_TypeCap = 0;
}

void RVXTypeTable::Free()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    FreeLocked();
}

void RVXTypeTable::ReserveLocked(int capacity)
{
    auto *grown = static_cast<RVRType **>(std::realloc(m_pTypeArr, sizeof(RVRType *) * size_t(capacity)));
    if (!grown)
        throw RVXFault{RVX_FAULT_NOMEM};
    for (int i = m_TypeCap; i < capacity; ++i)
        grown[i] = nullptr;
    m_pTypeArr = grown;
    m_TypeCap = capacity;
}

void RVXTypeTable::PrepareCore()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    FreeLocked();
    try {
        ReserveLocked(rvx::kTypeTableStep);
    } catch (const RVXFault &) {
        return;
    }
    const RvxTypeDef *defs = RvxTypeTable();
    for (int i = 0; i < RVX_CORE_TYPE_COUNT; ++i) {
        TypePtr type = MakeType(i, defs[i].text);
        if (!type)
            break;
        m_pTypeArr[i] = type.release();
        m_TypeNum = i + 1;
    }
}

namespace {

bool IsFixedListDefinition(const char *definition)
{
    const RvxTypeDef *defs = RvxTypeTable();
    for (int i = 0; i < RVX_CORE_TYPE_COUNT + RVX_TRK_TYPE_COUNT; ++i)
        if (defs[i].text && std::strcmp(defs[i].text, definition) == 0)
            return true;
    return false;
}

}  // namespace

int RVXTypeTable::Add(const char *definition)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_TypeNum == m_TypeCap)
        ReserveLocked(m_TypeCap + rvx::kTypeTableStep);
    TypePtr type = MakeType(m_TypeNum, definition);
    if (!type) {
        // One definition of the fixed list (REMOTE_CONTROL) announces fewer
        // fields than it lists. Its number must still be taken, or every
        // later number would shift: register it with the fields it lists.
        const std::string counted = WithCountedFields(definition);
        if (!counted.empty())
            type = MakeType(m_TypeNum, counted.c_str());
        if (!type)
            throw RVXFault{RVX_FAULT_NOMEM};
        // The fixed list's own definition is corrected at every start by
        // design; only a definition from elsewhere is worth a warning.
        if (!IsFixedListDefinition(definition))
            CLogDebug() << "WARNING: RVXServer::TypesAdd() определение типа" << m_TypeNum
                        << "исправлено по числу полей:" << counted.c_str();
    }
    m_pTypeArr[m_TypeNum] = type.release();
    return m_TypeNum++;
}

bool RVXTypeTable::Del(int number)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pTypeArr || number < RVX_CORE_TYPE_COUNT || number >= m_TypeNum || !m_pTypeArr[number])
        return false;
    m_pTypeArr[number]->IsFree = 1;
    return true;
}

int RVXTypeTable::Count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_TypeNum;
}

int RVXTypeTable::Capacity() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_TypeCap;
}

bool RVXTypeTable::Lookup(int number, Entry *entry) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (number < 0 || number >= m_TypeNum || !m_pTypeArr[number])
        return false;
    const RVRType *type = m_pTypeArr[number];
    entry->type = type;
    entry->isFree = type->IsFree != 0;
    entry->isRequest = type->IsRequest != 0;
    return true;
}

bool RVXTypeTable::BuildTypeList(std::vector<uint8_t> *block) const
{
    TypePtr listType = MakeType(0, kTypeListDef);
    if (!listType)
        return false;
    std::unique_ptr<RVRArr, ArrDeleter> arr(RVACreate(listType.get()));
    if (!arr)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int i = RVX_CORE_TYPE_COUNT; i < m_TypeNum; ++i) {
            const RVRType *type = m_pTypeArr[i];
            if (!type || type->IsFree)
                continue;
            std::unique_ptr<char, RvxMemDeleter> text(RVRTypGet(type));
            std::unique_ptr<RVRRec, RecDeleter> rec(RVRRecNew(listType.get()));
            if (!text || !rec)
                return false;
            if (RVRSetAsInt32(kListNumber, rec.get(), i) != 0 ||
                RVRSetAsText(kListTypeDef, rec.get(), uint32_t(std::strlen(text.get())), text.get()) != 0 ||
                RVRSetAsBool(kListIsRequest, rec.get(), type->IsRequest ? 1 : 0) != 0 ||
                RVARecAddPack(arr.get(), rec.get()) != 0)
                return false;
        }
    }
    void *packed = nullptr;
    uint32_t length = 0;
    if (RVXArrayPack(arr.get(), &packed, &length) != 0)
        return false;
    std::unique_ptr<void, RvxMemDeleter> owned(packed);
    try {
        const auto *bytes = static_cast<const uint8_t *>(packed);
        block->assign(bytes, bytes + length);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}
