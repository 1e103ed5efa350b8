#ifndef RVXSERVER_RVXTYPETABLE_H
#define RVXSERVER_RVXTYPETABLE_H

// The record type table of a server: library type objects indexed by type
// number. Numbers are given in order and never reused; a withdrawn type keeps
// its number. Type objects live until the table is freed, so a pointer handed
// out stays valid for the life of the server.

#include <cstdint>
#include <mutex>
#include <vector>

#include "TrkRvx.h"

class RVXTypeTable {
public:
    RVXTypeTable() = default;
    ~RVXTypeTable();
    RVXTypeTable(const RVXTypeTable &) = delete;
    RVXTypeTable &operator=(const RVXTypeTable &) = delete;

    // Frees what the table held, then registers the core types 0.._PACKET.
    // A definition the library refuses stops the loop: Count() tells how
    // many were set.
    void PrepareCore();
    // Registers `definition` under the next number and returns it. Throws
    // RVXFault(RVX_FAULT_NOMEM) when the library refuses the text or memory
    // runs out (framework-internal; Open turns it into a failure).
    int Add(const char *definition);
    // Withdraws a service type (not a core type, number below Count()).
    bool Del(int number);
    // Releases every type object and the table.
    void Free();

    int Count() const;
    int Capacity() const;

    // What a received or outgoing record needs to know of its type.
    struct Entry {
        const RVRType *type = nullptr;
        bool isFree = false;
        bool isRequest = false;
    };
    // False for a number outside 0..Count()-1 or without a type object.
    bool Lookup(int number, Entry *entry) const;

    // The packed Type_List block of every usable service type (7 and up):
    // number, definition text as the library gives it back, IsRequest flag.
    // False (nothing allocated) when the library fails at any step.
    bool BuildTypeList(std::vector<uint8_t> *block) const;

private:
    void FreeLocked();
    void ReserveLocked(int capacity);   // throws RVXFault on no memory

    mutable std::mutex m_mutex;   // guards everything below, including the types' IsFree flags
    RVRType **m_pTypeArr = nullptr;
    int m_TypeNum = 0;
    int m_TypeCap = 0;
};

#endif
